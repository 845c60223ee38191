// Page tools: scaling to the working size, the reading order of text blocks, title detection,
// 24-bit bitmap files with the hq2x magnifier, and page flattening.
// Thread-bound: one thread at a time per object; loadBitmap and saveBitmap are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tesseract/publictypes.h>

#include "support/paths.h"

struct Pix;
typedef struct Pix PIX;
struct Pixa;
typedef struct Pixa PIXA;
struct Box;
typedef struct Box BOX;
struct Boxa;
typedef struct Boxa BOXA;

namespace tesseract {
class PageIterator;
}

// Whether a block of this kind from Tesseract's layout analysis holds running text: flowing,
// heading, pull-out, vertical and caption text. A table is text too for the page's pieces
// (`con_tablas`); the orderings from the morphological segmentation leave tables out.
bool es_bloque_de_texto(tesseract::PolyBlockType type, bool con_tablas);

// Whether the 1 bpp `impreso`, on a page `ancho_pagina` wide, holds a letter: print as tall as the
// smallest letters, no larger than a word, and not many times wider than tall. What the layout
// analysis takes for a block along a faint rule that binarised into dashes is flat, grain is
// small, and the slanting edge of the page or of a shadow is one long thin stroke: read, they
// are only stray dashes, dots and bars.
bool tiene_letras(PIX *impreso, int ancho_pagina);

// A piece whose Leptonica text (pixGetText) is this ends a sentence wherever its own text ends: the
// last cell of a table row, so that each row is spoken as soon as it is read.
constexpr char kFinDeFila[] = "fin de fila";

// Appends to `pixa` the cells of a table whose print (1 bpp, rules taken out) is `impreso`, lying
// at `left`, `top` on a page `ancho_pagina` wide: one piece a cell, row after row and left to
// right in each, so that a cell of two lines beside cells of one (set midway between its lines)
// is read whole rather than line by line in step with its neighbours. Columns are parted by a gap
// of twice a word space clear of letters from the table's top to its bottom, rows by rows
// without letters and, where rows are set close, between the lines of the first column; each
// line of a column goes whole to one row, and what is left of the rules (thin bits longer than
// any letter) is not read; each row's last cell is marked kFinDeFila. False, with nothing added,
// when fewer than two columns are found.
bool celdas_de_tabla(PIXA *pixa, PIX *impreso, int left, int top, int ancho_pagina);

// Whether blocks spanning `tramos` (left and right edges, in reading order) come back to a
// column after going on to another one: the first rows of each column, then the next rows of
// each. Read so, a table is neither read by rows nor by columns.
bool vuelve_a_una_columna(const std::vector<std::pair<int, int>> &tramos);

class Herramienta
{
public:
    static constexpr double MAX_w = 2560.0;
    static constexpr double MAX_h = 3620.0;
    // Where resize_hqx leaves the magnified bitmap (moved under QUIREL_ROOT when set).
    static constexpr const char *PATH_HQX_OUT = quirel::paths::output_bmp;

    // loadBitmap results besides 0.
    static constexpr int kBitmapCannotOpen = -1; // cannot be opened, or no memory for it
    static constexpr int kBitmapNotBM = -2;      // does not start with "BM"
    static constexpr int kBitmapBadInfo = -3;    // information header is not the 40-byte one
    static constexpr int kBitmapNot24Bit = -4;   // not 24 bits per pixel
    // Width or height not between 1 and 65535 (a negative height is a top-down bitmap, which
    // is not read), or the file ends before the pixel rows its header promises.
    static constexpr int kBitmapTruncated = -5;

    Herramienta();
    Herramienta(const Herramienta &);
    virtual ~Herramienta();

    // A new copy of `pixs` scaled, aspect kept, to fit MAX_w x MAX_h. Updates sizeW and sizeH.
    PIX *resize(PIX *pixs);
    // Text pieces in reading order: kept blocks whole when small, cut into strips of three
    // text lines when they cover a tenth of `area` or more. The iterator stays the caller's.
    // Given the analysed page `pagina`, a block is taken from it by the block's box with a
    // margin, holding every line the block's outline touches whole (see margenBloque); without
    // it, the block is the engine's image inside its outline. A table of the page (`tablas`,
    // boxes in page coordinates; with the page only) whose blocks come in an order true to no
    // reading of a table (vuelve_a_una_columna) is read whole instead, by its lines, as one piece
    // or in strips, where its first block comes.
    PIXA *getOrden(tesseract::PageIterator *it, tesseract::PageIteratorLevel level, int32_t area,
                   PIX *pagina = nullptr, BOXA *tablas = nullptr);
    // The part of the 1 bpp `pagina` in `caja` grown by a margin: the block's own print
    // (`bloque`, its top-left corner at the box's) and the letters and words it touches, whole,
    // leaving out print already in the page-sized mask `tomado` (may be null), to which the
    // result is added. `caja` becomes the box of the result, in page coordinates; the result
    // may be empty when all the block's print was taken.
    // With `a_lo_ancho`, a line the block holds is followed across the page's whole width;
    // without it, within the margin.
    static PIX *margenBloque(PIX *pagina, PIX *bloque, BOX *caja, PIX *tomado,
                             bool a_lo_ancho = true);

    // Reading order of a binarised page from its morphological segmentation, put in order by
    // Tesseract's layout analysis of the page cleaned to its text blocks.
    PIXA *getOrden(PIX *pixs);
    // The same for a leaflet: only the regions set in the 1 bpp mask `manchas` are kept.
    PIXA *getOrden_folletes(PIX *pixs, PIX *manchas);
    // A copy of the 1 bpp `img_c` without rules, frames and other long vertical or horizontal
    // structures.
    PIX *filtroVerticalHorizontal(PIX *img_c);

    // Median and smallest height of the character-like components of the 1 bpp `pixs`: taller
    // than limMin and less than twice as wide as high. Both 0 when there is none.
    void sizeFont(PIX *pixs, float &media, float &min);
    // Cuts the blocks of `pixas` into line pieces and marks those set in large type starting in
    // the left half of the page with the text "titulo", joining consecutive ones of a block.
    // A new array when a title was found, otherwise `pixas` itself.
    PIXA *detecTitle(PIXA *pixas);

    // The file's pixels as a new[] buffer of 0xFFRRGGBB words, top row first; 0 or a
    // kBitmap code. Nothing is allocated, and `data` is untouched, unless 0 is returned.
    static int loadBitmap(const char *filename, uint32_t *&data, uint16_t &width, uint16_t &height);
    // Writes `data` as a 24-bit bitmap: 0, or -1 when the file cannot be written.
    static int saveBitmap(const uint32_t *data, uint32_t width, uint32_t height,
                          const char *filename);
    // Magnifies the bitmap at `path` twice with hq2x into PATH_HQX_OUT: 0 when written, else 1.
    int resize_hqx(const std::string &path);
    // The 1 bpp page flattened along its text lines; the caller owns the result.
    PIX *dewarp(PIX *pixs);

    int32_t limMin;
    int32_t medGlob = 0;
    int32_t sizeW = 0;
    int32_t sizeH = 0;

private:
    // Takes the last piece out of `piezas` and returns the piece of `bloque` under the union of
    // both boxes (block coordinates), which `actual` becomes.
    PIX *joinPix(PIXA *piezas, PIX *bloque, BOX *anterior, BOX *actual);
    int32_t valPos(BOX *box);
    int32_t valSize(PIX *pix);
    void setMin(int32_t lim);
    void setMed(int32_t med);
};
