// A preview-channel client for tests of the reader: connects to the module's channel (under
// QUIREL_ROOT) and reads what the module announces.
#pragma once

#include <chrono>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include "support/paths.h"

class PreviewClient
{
public:
    // Connects once the channel listens; true on success.
    bool connect(std::chrono::seconds patience = std::chrono::seconds(30))
    {
        const std::string path = quirel::rooted(quirel::paths::previa_socket);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            path.copy(addr.sun_path, sizeof addr.sun_path - 1);
            if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                return true;
            close(fd_);
            fd_ = -1;
            // The server thread creates the socket concurrently with its owner's start-up.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Everything that arrives until nothing more comes for `quiet`.
    std::string drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300))
    {
        std::string out;
        char buf[4096];
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    ~PreviewClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
};
