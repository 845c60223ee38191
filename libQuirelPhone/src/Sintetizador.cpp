#include "Sintetizador.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/filesystem.hpp>

#include "support/no_follow.h"
#include "support/paths.h"
#include "support/trace.h"
#include "vtapi_session.h"

Sintetizador *Sintetizador::mi_instancia = nullptr;

namespace {

// The name without its ".wav". Numbers above 999 make the announced name longer than its 11
// characters and cut its extension short (000_1000.wa): only that rest goes, so that the
// sentence keeps word timings of its own rather than replacing 000_100's.
std::string utt_stem(const std::string &name)
{
    const size_t dot = name.rfind('.');
    if (!name.ends_with(".wav") && dot != std::string::npos && dot > 0 && name.size() - dot < 4)
        return name.substr(0, dot);
    return name.size() >= 4 ? name.substr(0, name.size() - 4) : name;
}

} // namespace

Sintetizador *Sintetizador::Instancia()
{
    if (mi_instancia == nullptr)
        mi_instancia = new Sintetizador(); // never deleted: its server thread is never joined
    return mi_instancia;
}

Sintetizador::Sintetizador()
    : WAV_PATH(quirel::rooted(quirel::paths::wav_dir)),
      SINTH_PATH(quirel::rooted(quirel::paths::utt_dir))
{
    trace_out("WRAPER:: Creando server previa...\n");
    server_ = std::thread(&Sintetizador::create_socket_previa, this);
    apilla = initVtApi_tts();
    trace_out("%s\n", SINTH_PATH.c_str());

    boost::system::error_code ec;
    if (boost::filesystem::create_directory(SINTH_PATH, ec)) {
        trace_out("::DIRECTORIO: %s::Creado::\n", SINTH_PATH.c_str());
        // Word-timing files are shared with the user-interface program: world-writable,
        // sticky. chmod(2) rather than a shell, so the (relocatable) path is never parsed.
        chmod(SINTH_PATH.c_str(), 01777);
    }
    // In /tmp another local user may have made the directory (or a link) first, to have our
    // files written where they choose: then the timings are lost, the speech goes on.
    if (!own_directory(SINTH_PATH.c_str())) {
        trace_out("%s no es un directorio propio: no se escriben tiempos de palabras\n",
                  SINTH_PATH.c_str());
        timings_ = false;
    }
}

int32_t Sintetizador::get_socket_previa()
{
    return socket_previa.load();
}

std::string Sintetizador::get_wav_path()
{
    return WAV_PATH;
}

void Sintetizador::set_tts(int32_t voz)
{
    voz_seleccionada = voz;
    setVoice(voz);
}

void Sintetizador::setVoice(int32_t)
{
    apilla = setEngine_tts(apilla, vtapi_session::voice_name(voz_seleccionada));
}

std::string Sintetizador::sintetizar(std::string texto, std::string nomenclatura)
{
    const std::string salida = WAV_PATH + nomenclatura;
    const std::string stem = utt_stem(nomenclatura);
    const std::string utt = timings_ ? SINTH_PATH + stem + ".utt" : std::string();
    if (texto.empty())
        return "Empty!!!!!!";
    // The names are reused on every page: whatever is found under them once announced must be
    // this synthesis's, never an earlier page's.
    (void)std::remove(salida.c_str());
    (void)std::remove(utt.c_str());
    if (apilla.handle == nullptr) {
        // A failure shut the engine down: start it afresh, so that it costs one sentence only.
        apilla = initVtApi_tts();
        if (apilla.handle != nullptr && voz_seleccionada != ALBA_TTS)
            setVoice(voz_seleccionada);
        if (apilla.handle == nullptr)
            return "";
    }
    if (vtapi_session::is_failure(
            sintetizar4_tts(apilla, texto.c_str(), salida.c_str(), utt.c_str()))) {
        if (tts_engine_released())
            apilla = {};
        // What the failed synthesis left is no sentence.
        (void)std::remove(salida.c_str());
        (void)std::remove(utt.c_str());
        return "";
    }
    return nomenclatura;
}

// A failure here leaves the module without a preview channel (every send then fails with its
// line) but never ends the host's process.
void Sintetizador::create_socket_previa()
{
    const std::string path = quirel::rooted(quirel::paths::previa_socket);

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("ERROR apertura de socket");
        return;
    }
    unlink(path.c_str());

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        perror("ligadura");
        close(fd);
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // Only the module's own user may connect: the socket file is created owner-only.
    fchmod(fd, 0600);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr),
             static_cast<socklen_t>(sizeof addr.sun_family + path.size())) < 0) {
        perror("ligadura");
        close(fd);
        return;
    }
    chmod(path.c_str(), 0600);
    trace_out("WRAPER:: Esperando conexiones a serever previa\n");
    listen(fd, 1);

    // The channel tells which files to play; a client running as another user (root aside)
    // is turned away and the rightful one still awaited.
    for (;;) {
        const int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            perror("Error en el accept");
            close(fd);
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
            (cred.uid == geteuid() || cred.uid == 0)) {
            socket_previa = client;
            break;
        }
        trace_out("WRAPER:: Cliente rechazado (uid %d)\n", static_cast<int>(cred.uid));
        close(client);
    }
    trace_out("WRAPER:: Se conectó el cliente!!\n");
}

long previa_send(const std::string &message)
{
    const int32_t fd = Sintetizador::Instancia()->get_socket_previa();
    if (fd <= 0)
        return -1;
    return send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}
