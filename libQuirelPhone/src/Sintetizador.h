// The process-wide speech synthesizer; its creation starts the preview channel (previa.h).
// Thread-safe as used: Instancia() is first called on the host thread; sintetizar() is called
// by one thread at a time (the callers serialise synthesis).
#pragma once

#include <cstdint>
#include <string>

#include "sinth_api.h"

struct Pix;
typedef struct Pix PIX;

class Sintetizador
{
public:
    enum { ALBA_TTS, FRANCISCO_TTS, JULIE_TTS, JAMES_TTS };

    // The single instance; created, with the preview channel and the engine, by the first call.
    static Sintetizador *Instancia();

    // Descriptor of the connected preview client; 0 until one has connected.
    int32_t get_socket_previa();
    std::string get_wav_path();
    void set_tts(int32_t voz);
    void setVoice(int32_t);
    // Speaks `texto` into WAV_PATH + nomenclatura (and its word timings into SINTH_PATH);
    // returns the name to announce, "Empty!!!!!!" for an empty text, or "" when no complete file
    // was made (nothing is left under the name then). After an engine shut-down the next call
    // starts the engine again.
    std::string sintetizar(std::string texto, std::string nomenclatura);
    // Read-along files beside the word timings, each put in place whole (never written through
    // a link), and not at all when SINTH_PATH is not ours: the word boxes of the sentence spoken
    // into `nomenclatura` ("%03i_%03i.box"), and the prepared page they point into ("page.png",
    // grey; null: an earlier page's is removed). escribir_pagina may run on a thread of its own
    // beside the synthesis.
    void escribir_cajas(const std::string &nomenclatura, const std::string &cajas);
    void escribir_pagina(PIX *pagina);

private:
    Sintetizador();

    std::string WAV_PATH;
    std::string SINTH_PATH;
    bool timings_ = true; // SINTH_PATH is a directory of ours
    int32_t voz_seleccionada = 0;
    tts_vtapi apilla{};

    static Sintetizador *mi_instancia;
};
