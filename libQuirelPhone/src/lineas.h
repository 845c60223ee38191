// Straightening a photographed page's text lines. Reentrant: no state.
#pragma once

struct Pix;
typedef struct Pix PIX;

// The deskewed 1 bpp page `pagina` with its text lines made straight and level: a photo taken
// at a slant (perspective) or of a page that does not lie flat leaves the lines fanning out or
// bent after the page's one skew angle is taken out, so that neighbouring lines drift together
// across a column. The lines' vertical disparity is modelled on the page's own text lines and
// applied to `pagina` and, when given, to `*gris` (the same page in grey, same size), which is
// replaced. Null, with `*gris` untouched, when the page has too few lines for a model.
PIX *enderezarLineas(PIX *pagina, PIX **gris = nullptr);
