// Skew and orientation correction of page images. Thread-bound: the Tesseract engine passed in
// must not be used by another thread meanwhile; otherwise no state.
#pragma once

#include <cstdint>
#include <string>

struct Pix;
typedef struct Pix PIX;

namespace tesseract {
class TessBaseAPI;
}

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
