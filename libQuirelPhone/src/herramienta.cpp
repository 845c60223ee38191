#include "herramienta.h"

#include <memory>
#include <sstream>

#include <allheaders.h>
#include <tesseract/pageiterator.h>

#include "support/lept_ptr.h"
#include "support/trace.h"

namespace {

bool is_text_block(tesseract::PolyBlockType type)
{
    switch (type) {
    case tesseract::PT_FLOWING_TEXT:
    case tesseract::PT_HEADING_TEXT:
    case tesseract::PT_PULLOUT_TEXT:
    case tesseract::PT_TABLE:
    case tesseract::PT_VERTICAL_TEXT:
    case tesseract::PT_CAPTION_TEXT:
        return true;
    default:
        return false;
    }
}

void add_piece(PIXA *pixa, PIX *pix, l_int32 x, l_int32 y, l_int32 w, l_int32 h)
{
    BoxPtr box{boxCreate(x, y, w, h)};
    pixaAddPix(pixa, pix, L_COPY);
    pixaAddBox(pixa, box.get(), L_COPY);
}

// Cuts a large block into strips of three text lines each; the last strip takes what remains.
void add_strips(PIXA *pixa, PIX *block, l_int32 left, l_int32 top, l_int32 right)
{
    const l_int32 wide = pixGetWidth(block);
    l_int32 y = 0;

    PIX *text = nullptr;
    l_int32 htfound = 0;
    PixPtr halftone{pixGenHalftoneMask(block, &text, &htfound, 0)};
    PixPtr pixtext{text};
    PixPtr lines;
    if (pixtext) {
        PIX *vws = nullptr;
        l_int32 tlfound = 0;
        lines.reset(pixGenTextlineMask(pixtext.get(), &vws, &tlfound, nullptr));
        pixDestroy(&vws);
    }
    PixPtr bands;
    if (lines)
        bands.reset(pixDilateBrick(nullptr, lines.get(), 1000, 1));
    BoxaPtr boxes;
    if (bands)
        boxes.reset(pixConnComp(bands.get(), nullptr, 4));
    const l_int32 n = boxes ? boxaGetCount(boxes.get()) : 0;
    trace_out("Componentes conectados: %d\n", n);
    trace_out("modulo de 3 %d\n", n % 3);

    auto emit = [&](l_int32 band) {
        l_int32 bx = 0, by = 0, bw = 0, bh = 0;
        boxaGetBoxGeometry(boxes.get(), band - 1, &bx, &by, &bw, &bh);
        const l_int32 h = by + bh - y;
        BoxPtr rect{boxCreate(0, y, wide, h)};
        PixPtr strip{pixClipRectangle(block, rect.get(), nullptr)};
        if (strip)
            add_piece(pixa, strip.get(), left, top + y, right - left, h);
        return by + bh;
    };

    for (l_int32 b = 1; b <= n; b++) {
        if (b % 3 != 0)
            continue;
        trace_out("Cantidad encontrada: %d\n", b);
        y = emit(b);
        trace_out("Encontre %dde: %d\n", b, n);
    }
    if (n % 3 != 0) {
        trace_out("Resto\n");
        emit(n);
    }
}

} // namespace

Herramienta::Herramienta() : limMin(10)
{
    trace_out("Iniciando Herramienta\n");
}

Herramienta::Herramienta(const Herramienta &) : limMin(10) {}

Herramienta::~Herramienta() = default;

PIX *Herramienta::resize(PIX *pixs)
{
    const auto scalew = static_cast<float>(MAX_w / static_cast<double>(
                                                       static_cast<unsigned>(pixGetWidth(pixs))));
    const auto scaleh = static_cast<float>(MAX_h / static_cast<double>(
                                                       static_cast<unsigned>(pixGetHeight(pixs))));
    const float scaleMin = scalew < scaleh ? scalew : scaleh;
    PIX *pixd = pixScale(pixs, scaleMin, scaleMin);
    if (pixd != nullptr) {
        sizeW = pixGetWidth(pixd);
        sizeH = pixGetHeight(pixd);
    }
    // One line, written once the new size is known.
    std::ostringstream line;
    line << "Escalando imagen x" << scaleMin << " (w: " << sizeW << ", h: " << sizeH << ")\n";
    trace_out("%s", line.str().c_str());
    return pixd;
}

PIXA *Herramienta::getOrden(tesseract::PageIterator *it, tesseract::PageIteratorLevel level,
                            int32_t area)
{
    PIXA *pixa = pixaCreate(0);
    int cuenta = 0;
    if (it != nullptr) {
        do {
            const tesseract::PolyBlockType type = it->BlockType();
            trace_out("Tipo de bloque: %d\n", static_cast<int>(type));
            cuenta++;
            trace_out("Cuenta: %d\n", cuenta);
            if (!is_text_block(type)) {
                trace_out("Bloque descartado!!\n");
                continue;
            }

            PixPtr block{it->GetBinaryImage(level)};
            int left = 0, top = 0, right = 0, bottom = 0;
            it->BoundingBox(level, &left, &top, &right, &bottom);
            if (!block) {
                trace_out("Bloque sin imagen binaria, descartado\n");
                continue;
            }
            const int32_t pixels = pixGetWidth(block.get()) * pixGetHeight(block.get());
            const float relacion = static_cast<float>(pixels) / static_cast<float>(area);
            if (static_cast<double>(relacion) < 0.1)
                add_piece(pixa, block.get(), left, top, right - left, bottom - top);
            else
                add_strips(pixa, block.get(), left, top, right);
        } while (it->Next(level));
    }
    trace_out("Sali de getOrden TESS: \n");
    return pixa;
}
