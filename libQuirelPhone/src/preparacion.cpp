#include "preparacion.h"

#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include <allheaders.h>
#include <tesseract/baseapi.h>

#include "Binarizar.h"
#include "Orientacion.h"
#include "herramienta.h"
#include "lineas.h"
#include "pagina.h"
#include "support/paths.h"
#include "support/trace.h"

namespace {

// A page's rules, and the boxes of its ruled tables.
struct Reglas {
    PixPtr reglas;
    BoxaPtr tablas;
};

Reglas buscar_reglas(PIX *pagina, PIX *gris)
{
    BOXA *tablas = nullptr;
    Reglas r;
    r.reglas.reset(reglasDePagina(pagina, &tablas, gris));
    r.tablas.reset(tablas);
    return r;
}

// One page's preparation in progress.
struct Trabajo {
    Trabajo(const char *ruta, int enderezar_pagina, const std::string &idioma,
            Herramienta &herramienta, Orientacion &orientacion)
        : path(ruta), rotar(enderezar_pagina), lan(idioma), tool(herramienta), ori(orientacion)
    {}

    const char *path;
    int rotar;
    const std::string &lan;
    Herramienta &tool;
    Orientacion &ori;

    PixPtr pix;    // the page as far as it is prepared
    PixPtr gris;   // mode 3: the same page in grey, which recognition reads
    LuzPagina luz; // mode 3: the light measured on the page
    MotorPtr motor;
    MotorPtr cargado;   // the engine loaded beside the first steps...
    std::jthread carga; // ...on this thread (declared after it: joined before it goes)
    // Mode 3: the page as straightened, before any turn, kept while a doubtful turn's second
    // opinion is read of it on `motor` (declared after both: waited for before they go).
    PaginaEnderezada enderezada;
    std::string traza_opinion;
    std::future<int> opinion;
    std::future<Reglas> reglas; // mode 3: found on a copy of the page during the layout analysis
    MotorPtr disposicion;       // mode 3: the layout's own engine, for the iterator below
    std::unique_ptr<tesseract::PageIterator> bloques;
    PaginaPreparada hecho;
};

// A step; false when nothing more can be prepared.
using Paso = bool (*)(Trabajo &);
struct PasoNombrado {
    const char *nombre; // its time line's name (timed modes); null: not timed
    Paso hacer;
};

bool cargar_motor_ya(Trabajo &t)
{
    t.motor = crear_motor(quirel::paths::tessdata, t.lan);
    return true;
}

// Loading the language data takes as long as reading and binarising a photo: both at once.
bool cargar_motor_al_lado(Trabajo &t)
{
    t.carga = std::jthread([&t] { t.cargado = cargar_motor(quirel::paths::tessdata, t.lan); });
    return true;
}

bool esperar_motor(Trabajo &t)
{
    if (t.carga.joinable())
        t.carga.join();
    if (!t.motor) {
        t.motor = std::move(t.cargado);
        if (!t.motor)
            motor_no_iniciado();
    }
    return true;
}

bool leido(Trabajo &t)
{
    if (t.pix)
        return true;
    ERROR_PTR(FIXED_TEXT("Error: pixs not made"), FIXED_TEXT("Quirel"), nullptr);
    return false;
}

bool leer(Trabajo &t)
{
    t.pix.reset(t.path != nullptr ? pixRead(t.path) : nullptr);
    return leido(t);
}

bool leer_en_gris(Trabajo &t)
{
    t.pix.reset(t.path != nullptr ? pixRead(t.path) : nullptr);
    if (t.pix && (pixGetDepth(t.pix.get()) != 8 || pixGetColormap(t.pix.get()))) {
        // Every later step reads grey levels only: one conversion here spares cropping,
        // painting and turning four times the bytes of a colour photo. Grey is taken with the
        // weights those steps use, so the prepared page is the same.
        t.pix.reset(pixConvertTo8(t.pix.get(), 0));
    }
    return leido(t);
}

// The table around the page would binarise into speckle and a black frame that the layout
// analysis and the skew search take for content: read only the page.
bool recortar(Trabajo &t)
{
    BOX *found = nullptr;
    PixPtr page{recortarPagina(t.pix.get(), &found)};
    BoxPtr box{found};
    if (page) {
        l_int32 x, y, w, h;
        boxGetGeometry(box.get(), &x, &y, &w, &h);
        trace_out("Pagina encontrada: x=%d y=%d w=%d h=%d\n", x, y, w, h);
        t.pix = std::move(page);
    } else {
        trace_out("Pagina no encontrada: se usa la foto entera\n");
    }
    return true;
}

// The phone is held in landscape.
bool girar(Trabajo &t)
{
    trace_out(FIXED_TEXT("Rotacion 90 grados por defecto\n"));
    t.pix.reset(pixRotate90(t.pix.get(), 1));
    return true;
}

// A page too small or too flat to binarise is read as it is rather than dropped.
bool binarizar_sauvola(Trabajo &t)
{
    trace_out(FIXED_TEXT("Binarizo la imagen con Sauvola\n"));
    Binarizacion bin;
    if (PIX *binary = bin.binarizar(t.pix.get(), 0))
        t.pix.reset(binary);
    return true;
}

bool binarizar_pagina(Trabajo &t)
{
    trace_out(FIXED_TEXT("Binarizo la imagen con Sauvola\n"));
    // Recognition reads the page in grey (binarising breaks thin and blurred letters); the
    // binary page serves orientation, layout and the pieces' shapes.
    PIX *evened = nullptr;
    if (PIX *binary = t.pix ? binarizarPagina(t.pix.get(), &evened, &t.luz) : nullptr)
        t.pix.reset(binary);
    t.gris.reset(evened);
    return true;
}

bool escalar(Trabajo &t)
{
    t.pix.reset(t.pix ? t.tool.resize(t.pix.get()) : nullptr);
    return static_cast<bool>(t.pix);
}

bool sin_orientar(Trabajo &t)
{
    trace_out(FIXED_TEXT("PDF: Solo se analariza el deskew\n"));
    t.pix.reset(pixCopy(nullptr, t.pix.get()));
    return static_cast<bool>(t.pix);
}

bool orientar(Trabajo &t)
{
    if (t.rotar != 1)
        return sin_orientar(t);
    t.pix.reset(t.ori.rotar_combinado(t.pix.get(), t.motor.get()));
    return static_cast<bool>(t.pix);
}

// The straightened page and its grey companion, turned `grados` clockwise.
void girar_enderezada(Trabajo &t, int grados)
{
    PaginaEnderezada &p = t.enderezada;
    t.pix.reset(Orientacion::girada(p.pagina.get(), grados));
    if (!t.pix)
        t.pix.reset(pixCopy(nullptr, p.pagina.get()));
    t.gris.reset(p.gris ? Orientacion::girada(p.gris.get(), grados) : nullptr);
}

// A binarised page: the skew about 0, then the orientation from its ascenders and descenders.
// A doubtful turn is settled by a second opinion, read on the engine while the page is
// prepared on in the way it leans; confirmar_giro waits for it.
bool enderezar(Trabajo &t)
{
    if (t.rotar != 1 || pixGetDepth(t.pix.get()) != 1)
        return orientar(t);
    t.enderezada = t.ori.medir(t.pix.get(), t.gris.release(), true);
    if (!t.enderezada.pagina) {
        t.pix.reset();
        return false;
    }
    if (t.enderezada.caminos.empty()) {
        trace_out("Giro: %d grados\n", t.enderezada.giro);
        girar_enderezada(t, t.enderezada.giro);
        t.enderezada = {};
    } else {
        t.opinion = std::async(std::launch::async, [&t] {
            return Orientacion::segundaOpinion(t.enderezada, t.motor.get(), t.traza_opinion);
        });
        girar_enderezada(t, t.enderezada.giro);
    }
    return static_cast<bool>(t.pix);
}

// The page's lines made level and straight (a photo's perspective fans them out): the layout
// analysis then finds whole lines and columns, and recognition reads each line on its own. Not on
// a dim page: its grain gets into the lines' model, and a page tilted a little differently comes
// out bent instead.
bool enderezar_lineas(Trabajo &t)
{
    if (pixGetDepth(t.pix.get()) != 1)
        return true;
    if (t.luz.tenue()) {
        trace_out("Lineas: pagina tenue, sin enderezar\n");
        return true;
    }
    PIX *grey = t.gris.release();
    if (PIX *straight = enderezarLineas(t.pix.get(), &grey))
        t.pix.reset(straight);
    t.gris.reset(grey);
    return true;
}

bool analizar_con(Trabajo &t, tesseract::TessBaseAPI *api)
{
    t.hecho.ancho = pixGetWidth(t.pix.get());
    t.hecho.alto = pixGetHeight(t.pix.get());
    api->SetPageSegMode(tesseract::PSM_AUTO_ONLY);
    api->SetImage(t.pix.get());
    t.bloques.reset(api->AnalyseLayout());
    return true;
}

bool analizar(Trabajo &t)
{
    return analizar_con(t, t.motor.get());
}

// The layout needs no language: on an engine of its own, it leaves the loaded one free to read
// a doubtful page's second opinion meanwhile. The page's rules are found meanwhile too, on a
// copy of the page, for the pieces to leave out.
bool analizar_aparte(Trabajo &t)
{
    // The grey page brought to the prepared page's size (a page that was not binarised has no
    // grey companion).
    if (t.gris && pixGetDepth(t.pix.get()) == 1 &&
        (pixGetWidth(t.gris.get()) != pixGetWidth(t.pix.get()) ||
         pixGetHeight(t.gris.get()) != pixGetHeight(t.pix.get())))
        t.gris.reset(
            pixScaleToSize(t.gris.get(), pixGetWidth(t.pix.get()), pixGetHeight(t.pix.get())));
    t.reglas = std::async(std::launch::async,
                          [pagina = PixPtr{pixCopy(nullptr, t.pix.get())},
                           gris = PixPtr{t.gris ? pixCopy(nullptr, t.gris.get()) : nullptr}] {
                              return buscar_reglas(pagina.get(), gris.get());
                          });
    t.disposicion = std::make_unique<tesseract::TessBaseAPI>();
    t.disposicion->InitForAnalysePage();
    return analizar_con(t, t.disposicion.get());
}

int32_t area(PIX *pix)
{
    return pixGetHeight(pix) * pixGetWidth(pix);
}

bool cortar_piezas(Trabajo &t)
{
    if (t.bloques)
        t.hecho.piezas.reset(
            t.tool.getOrden(t.bloques.get(), tesseract::RIL_BLOCK, area(t.pix.get())));
    t.bloques.reset();
    t.pix.reset();
    return true;
}

// Each piece taken from the page by its box, grown into the whole letters it touches.
bool cortar_piezas_de_la_pagina(Trabajo &t)
{
    // Rules are not text: read, they come out as dashes and bars, and beside letters they darken
    // the grey that recognition reads. The layout analysis had them (they part a table's cells);
    // the pieces leave them out.
    const Reglas r = t.reglas.valid() ? t.reglas.get() : buscar_reglas(t.pix.get(), t.gris.get());
    PixPtr impreso{r.reglas ? pixSubtract(nullptr, t.pix.get(), r.reglas.get()) : nullptr};
    if (t.bloques)
        t.hecho.piezas.reset(
            t.tool.getOrden(t.bloques.get(), tesseract::RIL_BLOCK, area(t.pix.get()),
                            impreso ? impreso.get() : t.pix.get(), r.tablas.get()));
    impreso.reset();
    if (t.gris && t.hecho.piezas && pixGetDepth(t.pix.get()) == 1) {
        // The page shown for read-along keeps its rules.
        PixPtr sin_reglas{pixCopy(nullptr, t.gris.get())};
        if (sin_reglas && r.reglas)
            pixSetMasked(sin_reglas.get(), r.reglas.get(), 255);
        if (PIXA *grey =
                piezasEnGris(t.hecho.piezas.get(), sin_reglas ? sin_reglas.get() : t.gris.get()))
            t.hecho.piezas.reset(grey);
    }
    // The page as the reader sees it, for the words' boxes to be shown on.
    if (t.gris && pixGetWidth(t.gris.get()) == pixGetWidth(t.pix.get()) &&
        pixGetHeight(t.gris.get()) == pixGetHeight(t.pix.get()))
        t.hecho.imagen = std::move(t.gris);
    else
        t.hecho.imagen.reset(pixConvertTo8(t.pix.get(), 0));
    t.gris.reset();
    t.bloques.reset();
    t.disposicion.reset();
    t.pix.reset();
    return true;
}

void esperar_opinion(Trabajo &t)
{
    if (t.opinion.valid())
        t.opinion.wait();
}

// A doubtful turn's second opinion: where it settles on another turn than the one the page was
// prepared in, the page is prepared again, from its straightened copy, in that turn.
bool confirmar_giro(Trabajo &t)
{
    if (!t.opinion.valid())
        return true;
    const int grados = t.opinion.get();
    trace_out("%sGiro: %d grados\n", t.traza_opinion.c_str(), grados);
    if (grados != t.enderezada.giro) {
        trace_out("Preparada a %d grados: se prepara de nuevo\n", t.enderezada.giro);
        girar_enderezada(t, grados);
        t.hecho.piezas.reset();
        t.hecho.imagen.reset();
        if (!t.pix)
            return false;
        enderezar_lineas(t);
        analizar_aparte(t);
        cortar_piezas_de_la_pagina(t);
    }
    t.enderezada = {};
    return true;
}

// How recognition thresholds the grey pieces of a dim page. Its evened-out print is faint (ink
// barely half way from black to the paper's white) and grainy: the single split of Otsu's
// method takes the grain around letters as ink and closes their counters, while Sauvola's local
// threshold follows each stroke's own contrast. An evenly lit page reads as well either way and
// keeps the engine's default.
constexpr char kUmbralTenue[] = "2";     // Sauvola
constexpr char kSauvolaTenue[] = "0.25"; // the weight of the local contrast in its threshold
// A dim page's pieces are also read smaller: scaling down averages the grain away, and the
// engine brings each line back to its own height. On an evenly lit page there is no grain to
// average, only detail to lose.
constexpr float kEscalaTenue = 0.7f;

bool lectura_tenue(Trabajo &t)
{
    if (t.luz.tenue()) {
        t.motor->SetVariable("thresholding_method", kUmbralTenue);
        t.motor->SetVariable("thresholding_kfactor", kSauvolaTenue);
        t.hecho.escala = kEscalaTenue;
    }
    return true;
}

struct Modo {
    std::span<const PasoNombrado> pasos;
    bool cronometrado;   // one "Tiempo STEP" line per step, and the whole
    bool motor_para_ocr; // the language stays loaded for ocr
};

// Mode 2: a photo of a page held in landscape.
constexpr PasoNombrado kFoto[] = {
    {nullptr, cargar_motor_ya},   {nullptr, leer},          {nullptr, girar},
    {nullptr, binarizar_sauvola}, {nullptr, escalar},       {nullptr, orientar},
    {nullptr, analizar},          {nullptr, cortar_piezas},
};

// Mode 3: a photo of a page lying on a table.
constexpr PasoNombrado kPagina[] = {
    {nullptr, cargar_motor_al_lado},
    {"lectura", leer_en_gris},
    {"recorte", recortar},
    {"giro", girar},
    {"binarizacion", binarizar_pagina},
    {"escala", escalar},
    {"espera", esperar_motor},
    {"orientacion", enderezar},
    {"lineas", enderezar_lineas},
    {"disposicion", analizar_aparte},
    {"piezas", cortar_piezas_de_la_pagina},
    {"opinion", confirmar_giro},
    {nullptr, lectura_tenue},
};

// Any other mode: an upright page image, a scan.
constexpr PasoNombrado kImagen[] = {
    {nullptr, cargar_motor_ya}, {nullptr, leer},     {nullptr, escalar},
    {nullptr, orientar},        {nullptr, analizar}, {nullptr, cortar_piezas},
};

Modo modo(int binarizacion)
{
    switch (binarizacion) {
    case 2:
        return {kFoto, false, false};
    case 3:
        return {kPagina, true, true};
    default:
        return {kImagen, false, false};
    }
}

// Times the steps of a page's preparation; one trace line per step.
class Reloj
{
public:
    void paso(const char *nombre)
    {
        const auto now = std::chrono::steady_clock::now();
        trace_out(FIXED_TEXT("Tiempo %s: %.3f s\n"), nombre,
                  std::chrono::duration<double>(now - last).count());
        last = now;
    }
    void total() const
    {
        trace_out(FIXED_TEXT("Tiempo preparacion: %.3f s\n"),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last = start;
};

} // namespace

PaginaPreparada preparar_pagina(const char *path, int binarizacion, const std::string &lan,
                                int rotar, Herramienta &tool, Orientacion &ori)
{
    const Modo m = modo(binarizacion);
    Trabajo t{path, rotar, lan, tool, ori};
    Reloj reloj;
    bool completa = true;
    for (const PasoNombrado &paso : m.pasos) {
        completa = paso.hacer(t);
        if (m.cronometrado && paso.nombre != nullptr)
            reloj.paso(paso.nombre);
        if (!completa)
            break;
    }
    if (!completa) {
        // Nothing more to prepare: the page has no pieces, and the engine (once it has
        // loaded, or failed by its policy) is ended.
        t.pix.reset();
        esperar_motor(t);
        esperar_opinion(t);
        t.motor->End();
    } else if (m.motor_para_ocr) {
        // Loading the language again for ocr would delay the first sentence.
        t.motor->Clear();
        t.hecho.motor_cargado = true;
        reloj.total();
    } else {
        t.motor->End();
    }
    t.hecho.motor = std::move(t.motor);
    return std::move(t.hecho);
}
