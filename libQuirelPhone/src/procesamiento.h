// The reading session: a photographed page in, ordered text pieces, text and speech out.
// Thread-bound: every call runs on the host's (Python's) thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <EST_Wave.h>

#include "Orientacion.h"
#include "herramienta.h"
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

    // Prepares the page in the image file `Path`: 2 turns and binarises it first, `rotar` 1
    // straightens and uprights it; then layout analysis into ordered pieces.
    void init(const char *Path, int binarizacion, const char *tess_lan, int rotar);
    std::string getOCRoutput();
    // Accepted for the user interface's sake; reading aloud is governed by ocr's argument.
    void setHabla(int hablar);
    // Debug dump of the prepared pieces as PNG files.
    void mostrame();

private:
    PixPtr pixs;
    PixaPtr pixa_en_orden;
    std::string lan;
    std::string text;
    std::unique_ptr<tesseract::TessBaseAPI> api;
    Herramienta tool;
    Orientacion ori;
    EST_Wave acu_wav;
    EST_Wave acu_wav_resumen;
};
