// The reading session: a photographed page in, ordered text pieces, text and speech out.
// Thread-bound: every call runs on the host's (Python's) thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <EST_Wave.h>

#include "Orientacion.h"
#include "herramienta.h"
#include "previa.h"
#include "support/lept_ptr.h"

namespace tesseract {
class TessBaseAPI;
}

class Procesamiento
{
public:
    Procesamiento();
    virtual ~Procesamiento();
    Procesamiento(const Procesamiento &) = delete;
    Procesamiento &operator=(const Procesamiento &) = delete;

    // Prepares the page in the image file `Path`: 2 turns and binarises it first, 3 also crops
    // the photo to the page before that; `rotar` 1
    // straightens and uprights it; then layout analysis into ordered pieces.
    void init(const char *Path, int binarizacion, const char *tess_lan, int rotar);
    // Reads the prepared pieces; `previa` 1 speaks them sentence by sentence and announces
    // every file on the preview channel.
    void ocr(int previa);
    std::string getOCRoutput();
    // Accepted for the user interface's sake; reading aloud is governed by ocr's argument.
    void setHabla(int hablar);
    // Debug dump of the prepared pieces as PNG files.
    void mostrame();
    // For tests and tools: the prepared pieces (null after ocr) and the prepared page's size.
    const PIXA *piezas() const { return pixa_en_orden.get(); }
    int anchoPagina() const { return ancho_pagina; }
    int altoPagina() const { return alto_pagina; }

    // Single-image utility commands (procesamiento_comandos.cpp).
    // They leave the page being read alone.

    // The orientation of the invoice photo at `path_to_fact` as "angle/180|0[/0|/90]".
    std::string rotar_factura(std::string path_to_fact);
    // Writes a Sauvola-binarised copy of the image to /tmp/sauvola.png and returns that path;
    // after a failure no file is there (the previous one is removed first).
    std::string binarizar_sauvola(std::string path_to_bin);
    // The text of the image read as one word in language `tess_lan`; "" for an unreadable file.
    std::string ocr_magnificador(std::string path_to_img, std::string tess_lan);
    // Magnifies the bitmap at `path` twice into /tmp/output.bmp and prints the outcome.
    void resize_hq2(std::string path);

    // Spoken-audio assembly (procesamiento_audio.cpp). `resumen` 0 picks the reading,
    // any other value the summary recording.

    // Empties both recordings.
    void clear_wav();
    // `fin` 0: speaks `text` into `nomenclatura` and announces it tagged `resumen`; otherwise
    // announces the end of the reading.
    void get_wav(std::string text, std::string nomenclatura, std::string resumen, int fin);
    // Appends the WAV directory's `file` + ".wav" to a recording.
    void get_wav_joined(std::string file, std::string acum_wave, int resumen);
    // Speaks `text` into `acum_wave` and appends that file to a recording.
    void get_wav_joined_sinth(std::string text, std::string acum_wave, int resumen);
    // Writes a recording to actual.wav or actual_r.wav in the WAV directory.
    void save_audio(int resumen);
    void set_tts_engine_and_voice(int voz);
    // Appends the WAV file at the full path `wav_path` to a recording.
    void acumulate_wav(std::string wav_path, int resumen);

private:
    PixaPtr pixa_en_orden;
    std::string lan;
    std::string text;
    std::unique_ptr<tesseract::TessBaseAPI> api;
    // A page prepared in mode 3 leaves `api` loaded for its ocr.
    bool motor_cargado = false;
    bool cajas = false;  // the pieces' words get boxes on the page image (mode 3)
    float escala = 1.0f; // the pieces are read this much smaller than their letters ask
    Herramienta tool;
    Orientacion ori;
    EST_Wave acu_wav;
    EST_Wave acu_wav_resumen;
    int ancho_pagina = 0;
    int alto_pagina = 0;
    // The process's preview channel, handed to the block reader.
    CanalPrevia *canal = nullptr;
    // Writes the prepared page's image beside the page's reading (joined before the next page,
    // at the end of ocr, and first on destruction).
    std::jthread escritura;
};
