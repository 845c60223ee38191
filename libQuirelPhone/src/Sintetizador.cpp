#include "Sintetizador.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>

#include <sys/stat.h>

#include <allheaders.h>
#include <boost/filesystem.hpp>

#include "previa.h"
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

// Writes `path` whole or not at all: under a fresh name of its own (never through a link another
// user planted), then put in place, replacing whatever is there (a link itself, not its target).
// The user-interface program may take the file at any moment.
void escribir_entero(const std::string &path, const std::function<bool(FILE *)> &escribir)
{
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) {
            close(fd);
            (void)std::remove(temp.c_str());
        }
        trace_out("No se pudo escribir %s\n", path.c_str());
        return;
    }
    (void)fchmod(fd, 0644);
    const bool escrito = escribir(f);
    if (std::fclose(f) != 0 || !escrito || std::rename(temp.c_str(), path.c_str()) != 0) {
        trace_out("No se pudo escribir %s\n", path.c_str());
        (void)std::remove(temp.c_str());
    }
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
    trace_out(FIXED_TEXT("WRAPER:: Creando server previa...\n"));
    CanalPrevia::proceso();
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
    return CanalPrevia::proceso().cliente();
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
    if (timings_)
        (void)std::remove((SINTH_PATH + stem + ".box").c_str());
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

void Sintetizador::escribir_cajas(const std::string &nomenclatura, const std::string &cajas)
{
    if (!timings_)
        return;
    escribir_entero(SINTH_PATH + utt_stem(nomenclatura) + ".box", [&cajas](FILE *f) {
        return std::fwrite(cajas.data(), 1, cajas.size(), f) == cajas.size();
    });
}

void Sintetizador::escribir_pagina(PIX *pagina)
{
    if (!timings_)
        return;
    const std::string path = quirel::rooted(quirel::paths::page_image);
    if (pagina == nullptr) {
        (void)std::remove(path.c_str());
        return;
    }
    escribir_entero(path, [pagina](FILE *f) {
        // Fast over small: the page is big, and the phone's processor is slow.
        pixSetZlibCompression(pagina, 1);
        return pixWriteStreamPng(f, pagina, 0.0f) == 0;
    });
}
