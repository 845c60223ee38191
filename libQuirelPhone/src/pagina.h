// Finding the printed page in a photo of it lying on a table. Reentrant: no state.
#pragma once

struct Pix;
typedef struct Pix PIX;
struct Box;
typedef struct Box BOX;

// The bounding box of the page in `foto` (any depth), slightly padded, or null when no clear
// page region stands out or it fills nearly the whole photo. `foto` is left untouched.
BOX *buscarPagina(PIX *foto);
