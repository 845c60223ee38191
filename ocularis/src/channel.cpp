/*
 * Keeps one Unix stream socket for the process: connecting fills the shared descriptor, and
 * sending writes to it, so the connect call has to come first. Errors go to stderr and are not
 * returned.
 */
#include "channel.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

#include "support/paths.h"

namespace {

int FD_SOCKET = -1;

} // namespace

void oc_channel_connect()
{
    FD_SOCKET = socket(AF_UNIX, SOCK_STREAM, 0);
    if (FD_SOCKET == -1) {
        perror("socket() failed");
        return;
    }
    const std::string path = quirel::rooted(quirel::paths::ocularis_socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves at least one zero byte after the path in the zeroed address.
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "connect() failed: socket path too long\n");
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (connect(FD_SOCKET, reinterpret_cast<sockaddr *>(&address), length) == -1)
        perror("connect() failed");
}

// A reader that has gone must not end the camera.
void oc_channel_send_message(const char *message)
{
    // Without MSG_NOSIGNAL, writing to a closed peer raises SIGPIPE, which by default ends the
    // process.
    if (send(FD_SOCKET, message, std::strlen(message), MSG_NOSIGNAL) == -1)
        perror("send() failed");
}
