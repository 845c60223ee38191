// Character size and title detection: a title is a line piece in clearly larger type than the
// page's body text that starts in the left half of the page.
#include <algorithm>
#include <cstdio>

#include <allheaders.h>

#include "herramienta.h"
#include "support/lept_ptr.h"
#include "support/trace.h"
#include "tamano_letra.h"

// Both outputs are zeroed first, so they are defined even if nothing is measured. The height floor
// is the current limMin, which detecTitle changes through setMin: the page is measured with the
// old floor, its pieces with the new one.
void Herramienta::sizeFont(PIX *pixs, float &media, float &min)
{
    media = 0.0f;
    min = 0.0f;
    tamano_letra(pixs, limMin, media, min);
}

void Herramienta::setMin(int32_t lim)
{
    // The fraction is cut off: a median of 32 gives 19.
    limMin = static_cast<int32_t>(lim * 0.6);
}

void Herramienta::setMed(int32_t med)
{
    // A median of 32 gives 46, the height a title's median must exceed.
    medGlob = static_cast<int32_t>(med * 1.45);
}

int32_t Herramienta::valSize(PIX *pix)
{
    float med = 0.0f, min = 0.0f;
    sizeFont(pix, med, min);
    // The first comparison is strict: with medGlob at 46, a median of 46 fails and 47 passes. A
    // piece without characters measures 0 and is refused.
    return static_cast<float>(medGlob) < med && min >= static_cast<float>(limMin) ? 1 : 0;
}

int32_t Herramienta::valPos(BOX *box)
{
    l_int32 x = 0;
    boxGetGeometry(box, &x, nullptr, nullptr, nullptr);
    // Needs page coordinates and sizeW already set. At a width of 2560, x = 1279 passes and 1280
    // does not.
    return x < sizeW / 2 ? 1 : 0;
}

PIX *Herramienta::joinPix(PIXA *piezas, PIX *bloque, BOX *anterior, BOX *actual)
{
    // The last entry must be the title that `anterior` describes, since it is dropped here and
    // replaced by the joined piece.
    pixaRemovePixAndSave(piezas, pixaGetCount(piezas) - 1, nullptr, nullptr);
    l_int32 ax = 0, ay = 0, aw = 0, ah = 0, bx = 0, by = 0, bw = 0, bh = 0;
    boxGetGeometry(anterior, &ax, &ay, &aw, &ah);
    boxGetGeometry(actual, &bx, &by, &bw, &bh);
    const l_int32 left = std::min(ax, bx);
    const l_int32 top = std::min(ay, by);
    const l_int32 right = std::max(ax + aw, bx + bw);
    const l_int32 bottom = std::max(ay + ah, by + bh);
    // Written back into the caller's box, so a third title line joins the whole union. Boxes
    // (10,20,100,30) and (12,60,150,30) become (10,20,152,70).
    boxSetGeometry(actual, left, top, right - left, bottom - top);
    return pixClipRectangle(bloque, actual, nullptr);
}

PIXA *Herramienta::detecTitle(PIXA *pixas)
{
    PixPtr page{pixaDisplay(pixas, sizeW, sizeH)};
    float media = 0.0f, min = 0.0f;
    if (page)
        sizeFont(page.get(), media, min);
    const auto median = static_cast<int32_t>(media);
    setMin(median);
    setMed(median);

    // The closing width follows the body height: a median of 32 gives "r2 + c32.1 + c1.1 + d5.1 +
    // x2". It works at half scale, so it bridges gaps up to roughly twice that on the page.
    char sequence[40];
    (void)std::snprintf(sequence, sizeof sequence, "r2 + c%i.%i + c1.%i + d5.1 + x2", median, 1, 1);

    PixaPtr result{pixaCreate(0)};
    bool found = false;
    const l_int32 blocks = pixaGetCount(pixas);
    for (l_int32 i = 0; i < blocks; i++) {
        PixPtr block{pixaGetPix(pixas, i, L_COPY)};
        BoxPtr block_box{pixaGetBox(pixas, i, L_COPY)};
        if (!block || !block_box)
            continue;
        l_int32 bx = 0, by = 0;
        boxGetGeometry(block_box.get(), &bx, &by, nullptr, nullptr);

        // Characters of a line run together into one piece per line.
        PixPtr lines{pixMorphCompSequenceDwa(block.get(), sequence, 0)};
        BoxaPtr pieces{lines ? pixConnComp(lines.get(), nullptr, 8) : nullptr};
        const l_int32 n = pieces ? boxaGetCount(pieces.get()) : 0;

        BoxPtr previous_title; // block coordinates; set while the last piece was a title
        for (l_int32 j = 0; j < n; j++) {
            BoxPtr box{boxaGetBox(pieces.get(), j, L_COPY)};
            PixPtr piece{pixClipRectangle(block.get(), box.get(), nullptr)};
            if (!piece)
                continue;
            l_int32 x = 0, y = 0, w = 0, h = 0;
            boxGetGeometry(box.get(), &x, &y, &w, &h);
            // Piece boxes are relative to the block, while valPos compares with the page's half
            // width.
            BoxPtr on_page{boxCreate(bx + x, by + y, w, h)};

            if (valSize(piece.get()) == 1 && valPos(on_page.get()) == 1) {
                trace_out(":: POSIBLE TITULO ::\n");
                pixSetText(piece.get(), "titulo");
                found = true;
                if (previous_title) {
                    piece.reset(
                        joinPix(result.get(), block.get(), previous_title.get(), box.get()));
                    // The joined piece is a new image cut from the block, so the mark set on the
                    // single line has to be set again.
                    pixSetText(piece.get(), "titulo");
                    trace_out("Entre al join....\n");
                }
                previous_title.reset(boxCopy(box.get()));
            } else {
                previous_title.reset();
            }

            // Pieces keep page coordinates like every other ordered piece list, so that they
            // can still be placed once blocks are mixed.
            boxGetGeometry(box.get(), &x, &y, &w, &h);
            BoxPtr piece_box{boxCreate(bx + x, by + y, w, h)};
            // The array gets copies; piece and piece_box still free their own.
            pixaAddPix(result.get(), piece.get(), L_COPY);
            pixaAddBox(result.get(), piece_box.get(), L_COPY);
        }
    }

    // Callers must compare the returned pointer with `pixas` before destroying both, as without a
    // title they are the same array.
    if (found) {
        trace_out(":: Se detecto TITULO ::\n");
        trace_out("Saliendo de DetectTitulo\n");
        return result.release();
    }
    trace_out("Saliendo de DetectTitulo\n");
    return pixas;
}
