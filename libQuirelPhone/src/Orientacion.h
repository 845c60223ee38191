// Skew and orientation correction of page images. Thread-bound: the Tesseract engine passed in
// must not be used by another thread meanwhile; otherwise no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/lept_ptr.h"

struct Pix;
typedef struct Pix PIX;

namespace tesseract {
class TessBaseAPI;
}

// A found page straightened, and what is known of the turn that makes it upright.
struct PaginaEnderezada {
    PixPtr pagina;            // straightened, not turned yet; null when it could not be made
    PixPtr gris;              // its grey companion likewise, at the page's size (or null)
    int giro = 0;             // clockwise: the detector's turn when sure, else the way read first
    std::vector<int> caminos; // a doubtful turn: the ways a sample is read, in order; else empty
    int ventaja = 0;          // how much a way read must beat upright by to be taken
};

class Orientacion
{
public:
    Orientacion();
    Orientacion(const Orientacion &) {}
    virtual ~Orientacion();

    // Straightened and upright copy of `a_rotar` (grey for colour input). Leaves `api` in
    // PSM_AUTO_OSD with the straightened page set.
    PIX *rotar_combinado(PIX *a_rotar, tesseract::TessBaseAPI *api);
    // A found page (1 bpp, roughly upright), straightened and upright, with orientation and skew
    // found on reduced copies. A doubtful turn is settled by recognising a sample of the page
    // both ways with `api` (initialised for the page's language; null: the detector's call is
    // taken). Upright pages are never turned. `gris`, when it points to an image of the same
    // page (of any size), has it replaced by a copy straightened and turned the same way, at
    // the size of the result.
    PIX *enderezar(PIX *pagina, tesseract::TessBaseAPI *api, PIX **gris = nullptr);
    // The first half of enderezar: `pagina` (and `gris`, which it takes) straightened and its
    // turn measured. With `dudar`, a doubtful turn is left to segundaOpinion; without, the
    // detector's call is taken.
    PaginaEnderezada medir(PIX *pagina, PIX *gris, bool dudar);
    // The turn of a doubtful page, settled by recognising a sample of `p.pagina` each of its
    // ways with `api`; the trace lines it makes are appended to `traza`. Touches nothing but
    // `api`: it may run on a thread of its own while `p` is only read.
    static int segundaOpinion(const PaginaEnderezada &p, tesseract::TessBaseAPI *api,
                              std::string &traza);
    // `pix` turned `grados` clockwise (0, 90, 180 or 270): a new image.
    static PIX *girada(PIX *pix, int grados);
    // Mean word confidence of `api` recognising a sample from the middle of `pagina` turned by
    // `grados` clockwise (0, 90, 180 or 270); -1 when nothing could be recognised.
    static int confianzaMuestra(PIX *pagina, int grados, tesseract::TessBaseAPI *api);
    // "angle/180|0[/0|/90]": the skew and the turns an invoice photo needs.
    std::string rotarFactura(PIX *pixs);
    // Straightened copy of `a_rotar`, without the orientation step.
    PIX *only_deskew(PIX *a_rotar);
    // `a_rotar` straightened and turned as measured on `pixs`; `rot_1` 1 after a half turn,
    // `rot_2` 2 after a quarter turn.
    PIX *rotar(PIX *pixs, PIX *a_rotar, int32_t &rot_1, int32_t &rot_2);
    // Straightened and turned copy of `pixs` in its own depth, shown for inspection.
    PIX *rotar_color(PIX *pixs);
    // 1 bpp straightened copy of `pixs`.
    PIX *rotar2(PIX *pixs);
};
