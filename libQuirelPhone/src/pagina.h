// Finding the printed page in a photo of it lying on a table. Reentrant: no state.
#pragma once

struct Pix;
typedef struct Pix PIX;
struct Box;
typedef struct Box BOX;

// The bounding box of the page in `foto` (any depth), slightly padded, or null when no clear
// page region stands out or it fills nearly the whole photo. `foto` is left untouched.
BOX *buscarPagina(PIX *foto);

// `foto` cut to the page's bounding box, with what lies around the page inside that box (the
// table showing in the corners of a skewed page) painted in the paper's colour; null when no
// page is found, as buscarPagina. `caja` receives the box when not null.
PIX *recortarPagina(PIX *foto, BOX **caja);
