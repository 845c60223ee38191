// Finding the printed page in a photo of it lying on a table. Reentrant: no state.
#pragma once

// buscarPagina, the page's bounding box in a photo, is shared with the camera program.
#include "page_finder.h"

struct Pix;
typedef struct Pix PIX;
struct Box;
typedef struct Box BOX;
struct Pixa;
typedef struct Pixa PIXA;
struct Boxa;
typedef struct Boxa BOXA;

// `foto` cut to the page's bounding box, with what lies around the page inside that box (the
// table showing in the corners of a skewed page) painted in the paper's colour; null when no
// page is found, as buscarPagina. `caja` receives the box when not null.
PIX *recortarPagina(PIX *foto, BOX **caja);

// Grey levels of a page's paper, measured with the print closed away: darkest, median and
// lightest background (5th, 50th and 95th percentile).
struct LuzPagina {
    float fondo_bajo = 0.0f;
    float fondo = 0.0f;
    float fondo_alto = 0.0f;
    bool tenue() const;    // too little light: noise is large against the print
    bool desigual() const; // shadow or a strong gradient across the page
};
LuzPagina medirLuz(PIX *pagina);

// The page `pagina` (any depth) as 1 bpp, ink set: its background and contrast evened out first
// when it is dim or unevenly lit, and speckle too small to be print removed. Null on failure.
// `gris`, when given, receives the page in grey with its paper evened out to one level (null on
// failure): what recognition reads, so that binarising does not break letters. Its paper is at
// grey level kGrisPapel. `luz`, when given, receives the light measured on the page.
PIX *binarizarPagina(PIX *pagina, PIX **gris = nullptr, LuzPagina *luz = nullptr);
constexpr int kGrisPapel = 200;

// The rules of the 1 bpp page `pagina` (table lines, frames, underlines: straight runs of ink
// longer than any letter), grown by a pixel or two to take their blurred edges. Null on failure.
// `tablas`, when given, receives the boxes of the page's ruled tables (across rules that a
// vertical rule meets), or null. `gris`, when given, is the same page in grey with its paper at
// kGrisPapel (binarizarPagina's): rules too faint to come out of binarising whole are also
// sought in it.
PIX *reglasDePagina(PIX *pagina, BOXA **tablas = nullptr, PIX *gris = nullptr);

// The pieces of `piezas` (1 bpp, boxes in page coordinates) taken from `gris`, the same page in
// grey: each piece's box cut out of it, its paper made white, and everything farther than a
// stroke from the piece's own print painted white, so that a piece keeps only its own print. A
// piece whose box does not fit the grey page stays as it is. Null on failure.
PIXA *piezasEnGris(PIXA *piezas, PIX *gris);
