// The block reader: recognises a page's ordered pieces on one pool worker and streams their
// sentences to speech and to the page text. Not re-entrant: one page at a time per process.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <pthread.h>
#include <string>
#include <vector>

#include "cajas.h"
#include "support/lept_ptr.h"

namespace tesseract {
class TessBaseAPI;
}
class CanalPrevia;

// One page's shared state; touched only with mutexBuffer held while jobs run.
struct control {
    std::map<int32_t, std::string> paquetes;
    std::map<int32_t, bool> listos;
    int32_t siguiente_paquete = 0;
    std::string buffer;
    int32_t cont = 0;
    int32_t nmctra_1 = 0;
    int32_t nmctra_2 = 0;
    int32_t n_bloques = 0;
    std::string final_ocr;
    float resize = 1.0f;
    float escala = 1.0f; // every piece read this much smaller than its letters ask
    // Where each spoken sentence is announced; null: no channel (every announcement fails).
    CanalPrevia *canal = nullptr;
    // Read-along: each sentence spoken gets the boxes of its words on the prepared page.
    bool cajas = false;
    std::map<int32_t, std::vector<PalabraCaja>> palabras; // per piece, until it is consumed
    std::deque<PalabraCaja> pendientes;                   // consumed, not yet in a sentence
};

// One piece: the argument of its job.
struct hilo_data {
    int32_t indice = 0;
    int32_t previa = 0;
    PIX *bloque = nullptr;
    std::string ocr_output;
    control *con = nullptr;
    tesseract::TessBaseAPI *api = nullptr;
    l_int32 caja[4] = {0, 0, 0, 0};    // where it lies on the page: x, y, w, h
    std::vector<PalabraCaja> palabras; // its recognised words on the page, when con->cajas
};

struct retorno {
    std::string salida_f;
    uint64_t time = 0;
};

// Serialises recognition, sentence splitting, synthesis and preview messages per piece.
extern pthread_mutex_t mutexBuffer;

// Reads the pieces of `bloques` (left to the caller) in language `tess_lan`; `previa` 1 speaks
// while reading and announces every file on `canal`, then the end of the page. `timeout` is not
// used: each piece has 60 s. Throws by the engine's failure policy (motor.h).
retorno procesarPool(PIXA *bloques, int32_t previa, std::string tess_lan, int32_t timeout,
                     CanalPrevia &canal);
// The same with an engine already loaded for `tess_lan` by the caller, who keeps it; with
// `cajas`, every sentence spoken also gets its word boxes on the page of the pieces' boxes.
// Every piece is read `escala` times the size its letters ask for.
retorno procesarPool(PIXA *bloques, int32_t previa, const std::string &tess_lan,
                     tesseract::TessBaseAPI *motor, CanalPrevia &canal, bool cajas = false,
                     float escala = 1.0f);
// `texto` (a piece's recognised text) made to end a sentence, as a piece marked kFinDeFila
// (herramienta.h) is: its trailing white space dropped, a full stop added unless it ends in one
// or a question mark, then a line break. Empty stays empty.
void terminar_frase(std::string &texto);
// The job of one piece; `parametro` is its hilo_data.
void *hilo(void *parametro);
// Letter size of a 1 bpp piece: median and smallest height of its letter-like components.
void sizeFont(PIX *pixs, float &media, float &min);
// The scale that brings letters of median height `media` to a size Tesseract reads well.
float escala_para_letra(float media);
// The resolution a piece is recognised at, in pixels an inch: what the letter scale brings body
// text to.
constexpr int kResolucionPieza = 300;
// The piece `bloque` as it is recognised: scaled for its letter size, times `escala` (the scale
// goes to `resize`), given a white border of 15 pixels and marked as kResolucionPieza. Prints the
// letter size and the scale.
// Null when it could not be made.
PixPtr pieza_para_ocr(PIX *bloque, float &resize, float escala = 1.0f);

// Consumers of a recognised piece, called with mutexBuffer held.
void buffer(hilo_data data);
void buffer_apuntes(hilo_data data);
int32_t dame_match(std::map<int32_t, bool> listos, int32_t siguiente);
