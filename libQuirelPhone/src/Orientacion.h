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
