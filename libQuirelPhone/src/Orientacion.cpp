#include "Orientacion.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include <allheaders.h>
#include <tesseract/baseapi.h>

#include "Binarizar.h"
#include "support/lept_ptr.h"
#include "support/paths.h"
#include "support/trace.h"

namespace {

constexpr float kDegToRad = 0.017453292f;

// The projection-profile skew search every operation uses; prints the angle both ways.
float find_skew(PIX *pixb)
{
    l_float32 angle = 0.0f;
    l_float32 conf = 0.0f;
    pixFindSkewOrthogonalRange(pixb, &angle, &conf, 4, 4, 47.0f, 1.0f, 0.01f, 1.5f);
    std::ostringstream line;
    line << " ### angulo abs: " << std::fabs(angle) << "\n";
    trace_out("%s", line.str().c_str());
    trace_err("Ángulo corregido = %7.3f (grados)\n", angle);
    return angle;
}

PIX *rotate_by(PIX *pix, float degrees, l_int32 w, l_int32 h)
{
    return pixRotate(pix, degrees * kDegToRad, L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, w, h);
}

// The grey working image and the measuring image for a page, and the page's most frequent grey.
struct Straightening {
    PixPtr pixb;
    PixPtr pixg;
    l_int32 max_pos = 0;
    bool binary = false;
};

Straightening prepare(PIX *a_rotar)
{
    Binarizacion bin;
    Straightening s;
    const l_int32 depth = pixGetDepth(a_rotar);
    if (depth == 1) {
        s.binary = true;
        s.pixb.reset(pixCopy(nullptr, a_rotar));
        s.pixg.reset(pixCopy(nullptr, a_rotar));
        return s;
    }
    trace_out("depth a_rotar: %d\n", depth);
    s.pixb.reset(bin.binarizar(a_rotar, 1));
    s.pixg.reset(depth == 32 ? pixConvertRGBToGrayFast(a_rotar) : pixCopy(nullptr, a_rotar));
    NumaPtr hist{pixGetGrayHistogram(s.pixg.get(), 1)};
    trace_out("Tamaño de histograma: %d\n", hist ? numaGetCount(hist.get()) : 0);
    l_float32 maxval = 0.0f;
    l_int32 imax = 0;
    if (hist)
        numaGetMax(hist.get(), &maxval, &imax);
    s.max_pos = imax;
    trace_out("Posicion mayor: %d\n", s.max_pos);
    trace_out("w: %d h: %d\n", pixGetWidth(s.pixg.get()), pixGetHeight(s.pixg.get()));
    return s;
}

// Rotates the working image straight; null when the rotation fails.
PixPtr straighten(Straightening &s, PIX *a_rotar)
{
    const float angle = s.pixb ? find_skew(s.pixb.get()) : 0.0f;
    s.pixb.reset();
    PixPtr pixd{rotate_by(s.pixg.get(), angle, pixGetWidth(a_rotar), pixGetHeight(a_rotar))};
    if (pixd && !s.binary)
        pixSnapColor(pixd.get(), pixd.get(), 255, static_cast<l_uint32>(s.max_pos), 0);
    return pixd;
}

PIX *measuring_image(PIX *pixs, l_int32 threshold)
{
    return pixGetDepth(pixs) == 1 ? pixCopy(nullptr, pixs) : pixConvertTo1(pixs, threshold);
}

} // namespace

Orientacion::Orientacion()
{
    trace_out("Iniciando orientacion\n");
}

Orientacion::~Orientacion() = default;

PIX *Orientacion::rotar_combinado(PIX *a_rotar, tesseract::TessBaseAPI *api)
{
    Straightening s = prepare(a_rotar);
    PixPtr pixd = straighten(s, a_rotar);
    if (!pixd)
        return pixCopy(nullptr, a_rotar);

    api->SetPageSegMode(tesseract::PSM_AUTO_OSD);
    api->SetImage(pixd.get());
    std::unique_ptr<tesseract::PageIterator> it{api->AnalyseLayout()};
    if (!it) {
        trace_out("Sucedio... Devuelvo a rotar:\n");
        return s.pixg.release();
    }
    s.pixg.reset();

    tesseract::Orientation orientation = tesseract::ORIENTATION_PAGE_UP;
    tesseract::WritingDirection direction = tesseract::WRITING_DIRECTION_LEFT_TO_RIGHT;
    tesseract::TextlineOrder order = tesseract::TEXTLINE_ORDER_TOP_TO_BOTTOM;
    float deskew = 0.0f;
    it->Orientation(&orientation, &direction, &order, &deskew);
    std::ostringstream lines;
    lines << "Orientacion: " << orientation << "\n"
          << "Direccion de escritura: " << direction << "\n"
          << "Orden del texto: " << order << "\n"
          << "deskew: " << deskew << "\n";
    trace_out("%s", lines.str().c_str());

    switch (orientation) {
    case tesseract::ORIENTATION_PAGE_UP:
        trace_out("PAGE_UP\n");
        return pixd.release();
    case tesseract::ORIENTATION_PAGE_DOWN:
        trace_out("PAGE_DOWN\n");
        return pixRotate180(nullptr, pixd.get());
    case tesseract::ORIENTATION_PAGE_LEFT:
        trace_out("PAGE_LEFT\n");
        return pixRotate90(pixd.get(), 1);
    case tesseract::ORIENTATION_PAGE_RIGHT:
        trace_out("PAGE_RIGHT\n");
        return pixRotate90(pixd.get(), -1);
    }
    return pixd.release();
}

PIX *Orientacion::only_deskew(PIX *a_rotar)
{
    Straightening s = prepare(a_rotar);
    PixPtr pixd = straighten(s, a_rotar);
    if (!pixd)
        return pixCopy(nullptr, a_rotar);
    const std::string out = quirel::rooted(quirel::paths::angle_debug_png);
    pixWrite(out.c_str(), pixd.get(), IFF_PNG);
    return pixd.release();
}

std::string Orientacion::rotarFactura(PIX *pixs)
{
    PixPtr pixb{measuring_image(pixs, 90)};
    if (!pixb)
        return "Error al rotar";
    const float angle = find_skew(pixb.get());
    char text[64];
    std::snprintf(text, sizeof text, "%f", angle);
    std::string rotacion = text;

    const l_int32 side = std::max(pixGetWidth(pixb.get()), pixGetHeight(pixb.get()));
    PixPtr pixd{rotate_by(pixb.get(), angle, side, side)};
    if (!pixd)
        return "Error al rotar";

    l_float32 conf = 0.0f;
    pixUpDownDetect(pixd.get(), &conf, 20, 0, 0);
    if (conf <= 0.0f) {
        rotacion += "/180";
        pixd.reset(pixRotate180(nullptr, pixd.get()));
    } else {
        rotacion += "/0";
    }

    l_float32 upconf = 0.0f;
    l_float32 leftconf = 0.0f;
    pixOrientDetect(pixd.get(), &upconf, &leftconf, 20, 0);
    if (std::fabs(upconf) > std::fabs(leftconf))
        rotacion += "/0";
    else if (std::fabs(leftconf) > std::fabs(upconf))
        rotacion += "/90";
    return rotacion;
}

PIX *Orientacion::rotar(PIX *pixs, PIX *a_rotar, int32_t &rot_1, int32_t &rot_2)
{
    PixPtr pixb{measuring_image(pixs, 170)};
    if (!pixb)
        return a_rotar;
    const float angle = find_skew(pixb.get());
    const l_int32 w = pixGetWidth(pixb.get());
    const l_int32 h = pixGetHeight(pixb.get());
    PixPtr pixd{rotate_by(pixb.get(), angle, w, h)};
    PixPtr turned{rotate_by(a_rotar, angle, w, h)};
    if (!pixd || !turned) {
        pixDisplayWithTitle(pixb.get(), 0, 0, "ifRotate", 1);
        rot_1 = 0;
        rot_2 = 0;
        return a_rotar;
    }

    l_float32 conf = 0.0f;
    pixUpDownDetect(pixd.get(), &conf, 20, 0, 0);
    if (conf <= 0.0f) {
        pixd.reset(pixRotate180(nullptr, pixd.get()));
        turned.reset(pixRotate180(nullptr, turned.get()));
        rot_1 = 1;
    } else {
        rot_1 = 0;
    }

    l_float32 upconf = 0.0f;
    l_float32 leftconf = 0.0f;
    pixOrientDetect(pixd.get(), &upconf, &leftconf, 20, 0);
    if (std::fabs(upconf) > std::fabs(leftconf)) {
        rot_2 = 0;
    } else if (std::fabs(leftconf) > std::fabs(upconf)) {
        turned.reset(pixRotate90(turned.get(), 1));
        rot_2 = 2;
    }
    return turned.release();
}

PIX *Orientacion::rotar_color(PIX *pixs)
{
    PixPtr pixb{measuring_image(pixs, 90)};
    if (!pixb)
        return pixCopy(nullptr, pixs);
    const float angle = find_skew(pixb.get());
    const l_int32 side = std::max(pixGetWidth(pixb.get()), pixGetHeight(pixb.get()));
    PixPtr pixd{rotate_by(pixb.get(), angle, side, side)};
    PixPtr color{rotate_by(pixs, angle, side, side)};
    if (!pixd || !color)
        return pixCopy(nullptr, pixs);

    l_float32 conf = 0.0f;
    pixUpDownDetect(pixd.get(), &conf, 20, 0, 0);
    if (conf <= 0.0f) {
        pixd.reset(pixRotate180(nullptr, pixd.get()));
        color.reset(pixRotate180(nullptr, color.get()));
    }
    l_float32 upconf = 0.0f;
    l_float32 leftconf = 0.0f;
    pixOrientDetect(pixd.get(), &upconf, &leftconf, 20, 0);
    if (std::fabs(leftconf) > std::fabs(upconf))
        color.reset(pixRotate90(color.get(), 1));

    trace_out("Tamaños rotados: w->%i, h->%i \n", pixGetWidth(color.get()),
              pixGetHeight(color.get()));
    pixDisplayWithTitle(color.get(), 100, 100, "Rotada", 1);
    std::getchar();
    return color.release();
}

PIX *Orientacion::rotar2(PIX *pixs)
{
    PIX *pixb = measuring_image(pixs, 170);
    if (pixb == nullptr)
        return nullptr;
    l_float32 angle = 0.0f;
    l_float32 conf = 0.0f;
    pixFindSkew(pixb, &angle, &conf);
    trace_err("Ángulo corregido = %7.3f (grados)\n", angle);
    // Given the page's own size, the rotation embeds the page in a canvas grown by the angle
    // (w|cos a| + h|sin a| by w|sin a| + h|cos a|), so no corner is cut off.
    PixPtr pixd{rotate_by(pixb, angle, pixGetWidth(pixb), pixGetHeight(pixb))};
    if (!pixd)
        return pixb;
    pixDestroy(&pixb);
    return pixCopy(nullptr, pixd.get());
}

namespace {

// The text-orientation detector's confidence (for the stronger of its two axes) below which, or
// at less than this ratio to the other axis, its call is unsure.
constexpr float kSureOrientation = 15.0f;
constexpr float kSureRatio = 3.0f;
// An upright call is taken at this confidence when it outweighs the sideways axis.
constexpr float kSureUpright = 8.0f;
// Mean word confidence (0-100) by which the other way must beat upright when the detector
// leaned upright.
constexpr int kClearlyBetter = 10;
// Mean word confidence at which a sample is surely read the right way up. Print read the wrong way
// round or on its side scores below 50, even a heading in large print; read the right way, body
// text scores above 65. A right way read below it only costs the other ways' readings.
constexpr int kSureReading = 60;
// The found page's skew: the page finder only keeps pages lying roughly square in the photo.
constexpr float kSkewRange = 15.0f;

PIX *turned(PIX *pix, int grados)
{
    switch (grados) {
    case 90:
        return pixRotate90(pix, 1);
    case 180:
        return pixRotate180(nullptr, pix);
    case 270:
        return pixRotate90(pix, -1);
    default:
        return pixCopy(nullptr, pix);
    }
}

// The clockwise turn that makes the page upright, from the detector's confidences: positive
// `upconf` upright, negative upside down; `leftconf` likewise for a page lying on its side,
// positive when its top is to the left.
int turn_for(l_float32 upconf, l_float32 leftconf)
{
    if (std::fabs(upconf) >= std::fabs(leftconf))
        return upconf >= 0.0f ? 0 : 180;
    return leftconf > 0.0f ? 90 : 270;
}

} // namespace

int Orientacion::confianzaMuestra(PIX *pagina, int grados, tesseract::TessBaseAPI *api)
{
    PixPtr page{turned(pagina, grados)};
    if (!page)
        return -1;
    // A band of a few lines where the print is densest: the middle of a page may be blank (a
    // short page, a picture), the densest band is body text on nearly every page. The band is
    // read across its whole width: on a short page of large print, half lines hold too few words
    // for the two ways to differ.
    BOX *fg = nullptr;
    if (pixClipToForeground(page.get(), nullptr, &fg) != 0 || fg == nullptr)
        return -1;
    BoxPtr print{fg};
    l_int32 x, y, w, h;
    boxGetGeometry(print.get(), &x, &y, &w, &h);
    const l_int32 band_h = std::min(h, pixGetHeight(page.get()) / 10);
    NumaPtr rows{pixCountPixelsByRow(page.get(), nullptr)};
    l_int32 best_y = y + (h - band_h) / 2;
    if (rows) {
        // Sliding sum over the rows of the print's box.
        l_float32 v = 0.0f;
        double sum = 0.0;
        double best = -1.0;
        for (l_int32 r = y; r < y + h; r++) {
            numaGetFValue(rows.get(), r, &v);
            sum += v;
            if (r - band_h >= y) {
                numaGetFValue(rows.get(), r - band_h, &v);
                sum -= v;
            }
            if (r - y + 1 >= band_h && sum > best) {
                best = sum;
                best_y = r - band_h + 1;
            }
        }
    }
    BoxPtr band{boxCreate(x, best_y, w, band_h)};
    PixPtr sample{pixClipRectangle(page.get(), band.get(), nullptr)};
    if (!sample)
        return -1;
    api->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    api->SetImage(sample.get());
    api->SetSourceResolution(300);
    if (api->Recognize(nullptr) != 0)
        return -1;
    std::unique_ptr<char[]> text{api->GetUTF8Text()};
    if (!text || text[0] == '\0')
        return -1;
    return api->MeanTextConf();
}

PaginaEnderezada Orientacion::medir(PIX *pagina, PIX *gris, bool dudar)
{
    auto t0 = std::chrono::steady_clock::now();
    auto lap = [&](const char *name) {
        const auto now = std::chrono::steady_clock::now();
        trace_out("Tiempo %s: %.3f s\n", name, std::chrono::duration<double>(now - t0).count());
        t0 = now;
    };
    PaginaEnderezada p;
    PixPtr companion{gris};

    // Skew first: the projection-profile search about 0, at quarter resolution, is the same for
    // a page upright or upside down, and orientation is judged far better on straight lines.
    l_float32 angle = 0.0f;
    l_float32 conf = 0.0f;
    pixFindSkewSweepAndSearch(pagina, &angle, &conf, 4, 4, kSkewRange, 1.0f, 0.01f);
    trace_err("Ángulo corregido = %7.3f (grados)\n", angle);
    p.pagina.reset(rotate_by(pagina, angle, pixGetWidth(pagina), pixGetHeight(pagina)));
    const bool rotated = p.pagina != nullptr;
    if (!p.pagina)
        p.pagina.reset(pixCopy(nullptr, pagina));
    if (!p.pagina)
        return p;
    if (companion) {
        // The companion is rotated at its own size (a smaller grey page costs less to rotate)
        // and then brought to the straightened page's size.
        if (rotated)
            companion.reset(rotate_by(companion.get(), angle, pixGetWidth(companion.get()),
                                      pixGetHeight(companion.get())));
        if (companion)
            companion.reset(pixScaleToSize(companion.get(), pixGetWidth(p.pagina.get()),
                                           pixGetHeight(p.pagina.get())));
    }
    p.gris = std::move(companion);
    lap("inclinacion");

    // Orientation on a half-size copy (body text at about 150 pixels an inch, where the
    // ascender and descender counts work best, in a quarter of the time).
    PixPtr half{pixReduceRankBinary2(p.pagina.get(), 1, nullptr)};
    l_float32 upconf = 0.0f;
    l_float32 leftconf = 0.0f;
    if (half && pixOrientDetect(half.get(), &upconf, &leftconf, 0, 0) == 0) {
        const int turn = turn_for(upconf, leftconf);
        const float strength = std::max(std::fabs(upconf), std::fabs(leftconf));
        const float other = std::min(std::fabs(upconf), std::fabs(leftconf));
        // An upright call needs less evidence than a turn: upright pages are never turned.
        const bool sure = turn == 0
                              ? upconf >= kSureUpright && upconf > std::fabs(leftconf)
                              : strength >= kSureOrientation && strength >= kSureRatio * other;
        trace_out("Orientacion detectada: %d grados (arriba %.2f, izquierda %.2f)%s\n", turn,
                  upconf, leftconf, sure ? "" : " dudosa");
        if (!sure && dudar) {
            // Against the doubtful turn, or, when the detector leans upright on too little
            // print, against the half turn that a page photographed the other way round needs.
            // A short page gives the detector no evidence at all (too few ascenders and
            // descenders to count): then every turn is read, since such a page is as likely to
            // lie on its side (a page image already upright, turned by the landscape default).
            // The way the detector leans is read first: a reading that sure settles the turn
            // without the others.
            if (turn != 0)
                p.caminos = {turn, 0};
            else if (strength == 0.0f)
                p.caminos = {0, 90, 180, 270};
            else
                p.caminos = {0, 180};
            p.giro = p.caminos.front();
            // Once upright was read, another way must beat it: clearly, where the detector
            // leaned upright.
            p.ventaja = turn == 0 ? kClearlyBetter : 0;
        } else {
            p.giro = turn;
        }
    }
    lap("sentido");
    return p;
}

int Orientacion::segundaOpinion(const PaginaEnderezada &p, tesseract::TessBaseAPI *api,
                                std::string &traza)
{
    int grados = 0;
    int best = -1;
    std::optional<int> upright;
    for (const int way : p.caminos) {
        const int score = confianzaMuestra(p.pagina.get(), way, api);
        traza +=
            "Segunda opinion: " + std::to_string(way) + " grados " + std::to_string(score) + "\n";
        if (way == 0)
            upright = score;
        if (score > best) {
            best = score;
            grados = way;
        }
        if (score >= kSureReading)
            break;
    }
    if (grados != 0 && upright && best <= *upright + p.ventaja)
        grados = 0;
    return grados;
}

PIX *Orientacion::girada(PIX *pix, int grados)
{
    return turned(pix, grados);
}

PIX *Orientacion::enderezar(PIX *pagina, tesseract::TessBaseAPI *api, PIX **gris)
{
    PIX *companion = nullptr;
    if (gris != nullptr) {
        companion = *gris;
        *gris = nullptr;
    }
    PaginaEnderezada p = medir(pagina, companion, api != nullptr);
    if (!p.pagina)
        return nullptr;
    int grados = p.giro;
    if (!p.caminos.empty()) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string traza;
        grados = segundaOpinion(p, api, traza);
        trace_out("%sTiempo opinion: %.3f s\n", traza.c_str(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    trace_out("Giro: %d grados\n", grados);
    if (p.gris && gris != nullptr)
        *gris = turned(p.gris.get(), grados);
    PixPtr upright{turned(p.pagina.get(), grados)};
    return upright ? upright.release() : p.pagina.release();
}
