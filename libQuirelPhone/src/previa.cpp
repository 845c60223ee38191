#include "previa.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "support/paths.h"
#include "support/trace.h"

namespace {

// The channel's messages and failure lines: the user-interface program parses the former
// (13 bytes each, unframed), its developers and the tests read the latter.
constexpr char kInicio[] = FIXED_TEXT("start_l--resi");
constexpr char kFin[] = FIXED_TEXT("FINNNNNNNNNN!");
constexpr char kFalloInicio[] = FIXED_TEXT("Problema al escribir en el socket Previa(Talk)::C++\n");
constexpr char kFallo[] = FIXED_TEXT("Problema al escribir en el socket Previa::C++\n");

} // namespace

CanalPrevia &CanalPrevia::proceso()
{
    static CanalPrevia *canal = new CanalPrevia();
    return *canal;
}

CanalPrevia::CanalPrevia() : server_(&CanalPrevia::servir, this)
{}

bool CanalPrevia::inicio_de_pagina()
{
    if (enviar(kInicio) >= 0)
        return true;
    trace_out("%s", kFalloInicio);
    return false;
}

bool CanalPrevia::archivo_listo(const std::string &nombre, const std::string &etiqueta)
{
    if (enviar(nombre + "+" + etiqueta) >= 0)
        return true;
    archivo_perdido();
    return false;
}

void CanalPrevia::archivo_perdido()
{
    trace_out("%s", kFallo);
}

bool CanalPrevia::fin(bool informar)
{
    if (enviar(kFin) >= 0)
        return true;
    if (informar)
        trace_out("%s", kFallo);
    return false;
}

long CanalPrevia::enviar(const std::string &mensaje)
{
    const int32_t fd = cliente();
    if (fd <= 0)
        return -1;
    return send(fd, mensaje.data(), mensaje.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A failure here leaves the module without a preview channel (every send then fails with its
// line) but never ends the host's process.
void CanalPrevia::servir()
{
    const std::string path = quirel::rooted(quirel::paths::previa_socket);

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        perror(FIXED_TEXT("ERROR apertura de socket"));
        return;
    }
    unlink(path.c_str());

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        perror(FIXED_TEXT("ligadura"));
        close(fd);
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // Only the module's own user may connect: the socket file is created owner-only.
    fchmod(fd, 0600);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr),
             static_cast<socklen_t>(sizeof addr.sun_family + path.size())) < 0) {
        perror(FIXED_TEXT("ligadura"));
        close(fd);
        return;
    }
    chmod(path.c_str(), 0600);
    trace_out(FIXED_TEXT("WRAPER:: Esperando conexiones a serever previa\n"));
    listen(fd, 1);

    // The channel tells which files to play; a client running as another user (root aside)
    // is turned away and the rightful one still awaited.
    for (;;) {
        const int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            perror(FIXED_TEXT("Error en el accept"));
            close(fd);
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
            (cred.uid == geteuid() || cred.uid == 0)) {
            socket_ = client;
            break;
        }
        trace_out("WRAPER:: Cliente rechazado (uid %d)\n", static_cast<int>(cred.uid));
        close(client);
    }
    trace_out(FIXED_TEXT("WRAPER:: Se conectó el cliente!!\n"));
}
