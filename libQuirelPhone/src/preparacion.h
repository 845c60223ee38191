// A page's preparation for reading: the list of steps each `init` mode runs, from the image file
// to the ordered pieces. Thread-bound, like the session that calls it.
#pragma once

#include <string>

#include "motor.h"
#include "support/lept_ptr.h"

class Herramienta;
class Orientacion;

struct PaginaPreparada {
    PixaPtr piezas;             // the ordered pieces; null when none could be made
    MotorPtr motor;             // the engine used for orientation (and, but in mode 3, layout)
    bool motor_cargado = false; // its language stays loaded for ocr (else it has been ended)
    int ancho = 0;              // size of the prepared page
    int alto = 0;
    PixPtr imagen;       // mode 3: the prepared page in grey, which the pieces' boxes
                         // point into (read-along)
    float escala = 1.0f; // the pieces are read this much smaller than their letters ask
};

// Prepares the page in the image file `path` (null: no file) as `init` mode `binarizacion`:
//   2      turned a quarter clockwise and binarised;
//   3      the page found in the photo and cropped to, turned, its light evened out when dim or
//          uneven, binarised; the language loads meanwhile and stays loaded for ocr;
//   other  the image as it is.
// Then scaled to the working size, straightened and uprighted when `rotar` is 1, and cut into
// pieces in reading order by Tesseract's layout analysis. An unreadable file or a failed step
// ends the preparation without pieces. Throws by the engine's failure policy (motor.h) when
// `lan` cannot be loaded, whatever the file.
PaginaPreparada preparar_pagina(const char *path, int binarizacion, const std::string &lan,
                                int rotar, Herramienta &tool, Orientacion &ori);
