// Finding the printed page in a photo of it lying on a table. Reentrant: no state.
#pragma once

#include "support/lept_ptr.h"

// The page as a solid region of a reduced grey copy of the photo.
struct PageRegion {
    PixPtr grey;                        // 8 bpp: the photo, reduced
    PixPtr mask;                        // 1 bpp, same size: the page with its print filled in
    l_int32 x = 0, y = 0, w = 0, h = 0; // the mask's bounding box
    double contrast = 0.0;              // mean grey of the page minus that of the rest
};

// Looks for the page in `photo` (any depth) reduced by `reduction` (1: searched as it is, which
// suits a preview frame already about 320 pixels wide). False when no clear page region stands
// out, it is too small or it fills nearly the whole image. `photo` is left untouched.
bool find_page_region(PIX *photo, float reduction, PageRegion &found);

// The page's outline in a small grey image, for aiming the camera: `found` when a page region
// stands out (as find_page_region does, searched without reduction, so give it an 8 bpp image
// about 320 pixels wide); `confidence` from 0 to 1, high when the paper is clearly lighter than
// the table and the region is close to a quadrilateral; `x`/`y` its four corners in the image's
// pixels (continuous coordinates: pixel (i, j) covers [i, i + 1) x [j, j + 1)), ordered
// top-left, top-right, bottom-right, bottom-left as the image lies (not as the user holds the
// phone). Where the page runs out of the image, its outline follows the image's edge there.
// `region`, when given, receives the page region (mask and grey image) the outline was fit to.
struct PageOutline {
    bool found = false;
    float confidence = 0.0f;
    float x[4] = {};
    float y[4] = {};
};
PageOutline find_page_outline(PIX *grey, PageRegion *region = nullptr);

// The reduction a whole photo is searched at, and its inverse.
constexpr float kPageSearchReduction = 0.25f;
constexpr l_int32 kPageSearchScale = 4;

// The box of `found`, searched in `foto` at kPageSearchReduction, in `foto`'s pixels, slightly
// padded and kept inside the photo. The caller owns it.
BOX *page_box_in_photo(PIX *foto, const PageRegion &found);

// The bounding box of the page in `foto` (any depth), slightly padded, or null when no clear
// page region stands out or it fills nearly the whole photo. `foto` is left untouched.
BOX *buscarPagina(PIX *foto);
