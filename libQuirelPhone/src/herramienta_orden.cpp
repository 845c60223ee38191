// Reading order of pages and leaflets from the morphological segmentation, and the line filter.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <allheaders.h>
#include <tesseract/baseapi.h>

#include "Orientacion.h"
#include "Segmentacion.h"
#include "herramienta.h"
#include "motor.h"
#include "support/lept_ptr.h"
#include "support/paths.h"
#include "support/trace.h"

namespace {

// What the page and the leaflet orderings do differently once the page to cut is known.
struct OrderForm {
    const char *debug_dir;
    bool leaflet;
    int32_t min_overlap;
};

void write_debug(PIX *pix, const OrderForm &form, const char *name)
{
    const std::string path = quirel::rooted((std::string(form.debug_dir) + name).c_str());
    pixWrite(path.c_str(), pix, IFF_PNG);
}

using Placed = std::pair<l_int32, int32_t>; // index in blok, order value

bool less_second(const Placed &a, const Placed &b)
{
    return a.second < b.second;
}

// Puts the segmentation boxes `blok` in the order of Tesseract's layout analysis of `analysed`
// and cuts them out of it. A box takes its place from the last Tesseract block that overlaps it
// enough; boxes no block overlaps enough are left out.
PIXA *order_blocks(tesseract::TessBaseAPI *api, PIX *analysed, BOXA *blok, const OrderForm &form)
{
    std::map<l_int32, int32_t> order_box;
    if (analysed != nullptr && blok != nullptr) {
        api->SetImage(analysed);
        api->SetPageSegMode(tesseract::PSM_AUTO_ONLY);
        std::unique_ptr<tesseract::PageIterator> it{api->AnalyseLayout()};
        int32_t orden = 0;
        int32_t cuenta = 0;
        const l_int32 n = boxaGetCount(blok);
        if (it) {
            do {
                if (form.leaflet) {
                    trace_out("Cuenta: %d\n", ++cuenta);
                } else {
                    const tesseract::PolyBlockType type = it->BlockType();
                    trace_out("Tipo: %d\n", static_cast<int>(type));
                    if (!es_bloque_de_texto(type, false)) {
                        trace_out("Bloque descartado!!\n");
                        continue;
                    }
                }
                int left = 0, top = 0, right = 0, bottom = 0;
                it->BoundingBox(tesseract::RIL_BLOCK, &left, &top, &right, &bottom);
                BoxPtr element{boxCreate(left, top, right - left, bottom - top)};
                for (l_int32 i = 0; i < n; i++) {
                    orden++;
                    BoxPtr seg{boxaGetBox(blok, i, L_CLONE)};
                    l_int32 overlap = 0;
                    boxOverlapArea(seg.get(), element.get(), &overlap);
                    if (overlap > form.min_overlap) {
                        order_box[i] = orden;
                        if (form.leaflet)
                            trace_out("orden: %d\n", orden);
                    }
                }
                orden += 10000;
            } while (it->Next(tesseract::RIL_BLOCK));
        }
    }

    std::vector<Placed> mapcopy(order_box.begin(), order_box.end());
    std::sort(mapcopy.begin(), mapcopy.end(), less_second);
    BoxaPtr boxa_en_orden{boxaCreate(0)};
    for (const Placed &p : mapcopy)
        boxaAddBox(boxa_en_orden.get(), boxaGetBox(blok, p.first, L_COPY), L_INSERT);
    order_box.clear();

    PIXA *pixa_en_orden = nullptr;
    if (analysed != nullptr && boxaGetCount(boxa_en_orden.get()) > 0)
        pixa_en_orden = pixaCreateFromBoxa(analysed, boxa_en_orden.get(), 0, 0, nullptr);
    if (pixa_en_orden == nullptr)
        pixa_en_orden = pixaCreate(0);
    api->End();
    return pixa_en_orden;
}

// Each ordering has an engine of its own, so that it can run beside a reading session.
MotorPtr start_engine()
{
    return crear_motor(quirel::paths::order_tessdata, "spa");
}

// The page's segmentation boxes; writes the page and the block mask as debug images. The mask
// is handed out through `mask` when asked for.
BoxaPtr segment(PIX *page, const OrderForm &form, PixPtr *mask)
{
    Segmentacion seg;
    seg.detectBloques(page);
    if (page != nullptr)
        write_debug(page, form, "imagen_a_seg.png");
    PixPtr seg_image{seg.getSegImage()};
    if (seg_image)
        write_debug(seg_image.get(), form, "imagen_seg.png");
    BoxaPtr blok{seg.getBloques()};
    seg.destroy();
    if (mask != nullptr)
        *mask = std::move(seg_image);
    return blok;
}

// `page` without what lies outside the set pixels of `keep`; a missing mask keeps nothing.
PixPtr keep_only(PIX *page, PIX *keep)
{
    if (page == nullptr)
        return nullptr;
    if (keep == nullptr)
        return PixPtr{pixCreateTemplate(page)};
    PixPtr outside{pixInvert(nullptr, keep)};
    return PixPtr{pixSubtract(nullptr, page, outside.get())};
}

void trace_leaving(std::chrono::steady_clock::time_point start)
{
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::ostringstream line;
    line << "::TIMEPO ORDEN:: ---> " << elapsed.count() << "\n";
    trace_out("Saliendo de getOrden Leptonica....\n");
    trace_out("%s", line.str().c_str());
}

} // namespace

PIXA *Herramienta::getOrden(PIX *pixs)
{
    trace_out("Entrando a getOrden Leptonica....\n");
    const auto start = std::chrono::steady_clock::now();
    const OrderForm form{quirel::paths::page_order_debug_dir, false, 10000};
    auto api = start_engine();

    PixPtr mask;
    BoxaPtr blok = segment(pixs, form, &mask);
    PixPtr cleaned = keep_only(pixs, mask.get());
    mask.reset();
    if (cleaned)
        write_debug(cleaned.get(), form, "imagen_limpia.png");

    PIXA *pixa_en_orden = order_blocks(api.get(), cleaned.get(), blok.get(), form);
    trace_leaving(start);
    return pixa_en_orden;
}

PIXA *Herramienta::getOrden_folletes(PIX *pixs, PIX *manchas)
{
    trace_out("Entrando a getOrden Leptonica....\n");
    const auto start = std::chrono::steady_clock::now();
    const OrderForm form{quirel::paths::leaflet_order_debug_dir, true, 1000};
    auto api = start_engine();

    PixPtr cleaned = keep_only(pixs, manchas);
    // The working page is the cleaned page as it is: a leaflet is photographed upright, and a
    // turn here would put the mask's regions out of place.
    // Made for its start-up line alone: the ordering's trace has always carried it.
    [[maybe_unused]] Orientacion ori;
    PixPtr pix_rot{cleaned ? pixCopy(nullptr, cleaned.get()) : nullptr};

    BoxaPtr blok = segment(pix_rot.get(), form, nullptr);
    if (pix_rot)
        write_debug(pix_rot.get(), form, "imagen_limpia.png");

    PIXA *pixa_en_orden = order_blocks(api.get(), pix_rot.get(), blok.get(), form);
    trace_leaving(start);
    return pixa_en_orden;
}

PIX *Herramienta::filtroVerticalHorizontal(PIX *img_c)
{
    PixPtr vertical{pixMorphSequence(img_c, "o3.200+ d20.80", 0)};
    PixPtr horizontal{pixMorphSequence(img_c, "o100.10 + d80.20", 0)};
    PixPtr mask{pixOr(nullptr, vertical.get(), horizontal.get())};
    vertical.reset();
    horizontal.reset();

    // Whole 16 x 16 cells go, so that the ragged edges of a rule or a picture go with it.
    PixPtr cells{mask ? pixReduceRankBinaryCascade(mask.get(), 1, 1, 1, 1) : nullptr};
    PixPtr mask3{cells ? pixExpandBinaryPower2(cells.get(), 16) : nullptr};
    if (!mask3)
        return pixCopy(nullptr, img_c);
    PIX *pixd = pixCreateTemplate(mask3.get());
    pixSubtract(pixd, img_c, mask3.get());
    return pixd;
}
