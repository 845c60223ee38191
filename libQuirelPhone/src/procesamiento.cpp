#include "procesamiento.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>

#include <allheaders.h>
#include <tesseract/baseapi.h>

#include "Binarizar.h"
#include "Sintetizador.h"
#include "pagina.h"
#include "proc.h"
#include "support/paths.h"
#include "support/trace.h"

Procesamiento::Procesamiento()
{
    trace_out("Iniciando modulo Procesamiento\n");
    l_chooseDisplayProg(L_DISPLAY_WITH_XLI);
    Sintetizador::Instancia();
    trace_out("Process ID c++: %d\n", static_cast<int>(getpid()));
}

Procesamiento::~Procesamiento()
{
    trace_out("Chau....\n");
    pixa_en_orden.reset();
    api.reset();
}

void Procesamiento::init(const char *Path, int binarizacion, const char *tess_lan, int rotar)
{
    const std::string start = std::string("start_l") + "--" + "resi";
    if (previa_send(start) < 0)
        trace_out("Problema al escribir en el socket Previa(Talk)::C++\n");

    lan = tess_lan != nullptr ? tess_lan : "";
    trace_out("Idioma Tesseract: %s\n", lan.c_str());
    text.clear();
    pixa_en_orden.reset(pixaCreate(0));
    ancho_pagina = alto_pagina = 0;

    motor_cargado = false;
    api = std::make_unique<tesseract::TessBaseAPI>();
    if (binarizacion == 3) {
        init_pagina(Path, rotar);
        return;
    }
    if (api->Init(quirel::paths::tessdata, lan.c_str()) != 0) {
        trace_err("Could not initialize tesseract.\n");
        api.reset();
        // The module runs inside the user's interface program: the caller gets an exception.
        throw std::runtime_error("Could not initialize tesseract.");
    }

    pixs.reset(Path != nullptr ? pixRead(Path) : nullptr);
    if (!pixs) {
        ERROR_PTR("Error: pixs not made", "Quirel", nullptr);
        // Nothing to prepare: the page stays without pieces and a following ocr reads nothing.
        api->End();
        return;
    }

    if (binarizacion == 2) {
        trace_out("Rotacion 90 grados por defecto\n");
        pixs.reset(pixRotate90(pixs.get(), 1));
        trace_out("Binarizo la imagen con Sauvola\n");
        Binarizacion bin;
        // A page too small or too flat to binarise is read as it is rather than dropped.
        if (PIX *binary = bin.binarizar(pixs.get(), 0))
            pixs.reset(binary);
    }

    PixPtr img_resized{pixs ? tool.resize(pixs.get()) : nullptr};
    pixs.reset();
    if (!img_resized) {
        api->End();
        return;
    }

    PixPtr img_rot;
    if (rotar == 1) {
        img_rot.reset(ori.rotar_combinado(img_resized.get(), api.get()));
    } else {
        trace_out("PDF: Solo se analariza el deskew\n");
        img_rot.reset(pixCopy(nullptr, img_resized.get()));
    }
    img_resized.reset();

    ancho_pagina = pixGetWidth(img_rot.get());
    alto_pagina = pixGetHeight(img_rot.get());
    api->SetPageSegMode(tesseract::PSM_AUTO_ONLY);
    api->SetImage(img_rot.get());
    std::unique_ptr<tesseract::PageIterator> it{api->AnalyseLayout()};
    if (it) {
        const int32_t area = pixGetHeight(img_rot.get()) * pixGetWidth(img_rot.get());
        pixa_en_orden.reset(tool.getOrden(it.get(), tesseract::RIL_BLOCK, area));
    }
    it.reset();
    img_rot.reset();
    api->End();
}

namespace {

// Times the steps of a page's preparation; one trace line per step.
class Reloj
{
public:
    void paso(const char *nombre)
    {
        const auto now = std::chrono::steady_clock::now();
        trace_out("Tiempo %s: %.3f s\n", nombre, std::chrono::duration<double>(now - last).count());
        last = now;
    }
    void total() const
    {
        trace_out("Tiempo preparacion: %.3f s\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last = start;
};

} // namespace

void Procesamiento::init_pagina(const char *Path, int rotar)
{
    Reloj reloj;
    // Loading the language data takes as long as reading and binarising the photo: both at once.
    bool api_ready = false;
    std::jthread loading([&] { api_ready = api->Init(quirel::paths::tessdata, lan.c_str()) == 0; });
    auto loaded = [&] {
        if (loading.joinable())
            loading.join();
        if (!api_ready) {
            trace_err("Could not initialize tesseract.\n");
            api.reset();
            // The module runs inside the user's interface program: the caller gets an exception.
            throw std::runtime_error("Could not initialize tesseract.");
        }
    };

    pixs.reset(Path != nullptr ? pixRead(Path) : nullptr);
    if (pixs && (pixGetDepth(pixs.get()) != 8 || pixGetColormap(pixs.get()))) {
        // Every step below reads grey levels only: one conversion here spares cropping, painting
        // and turning four times the bytes of a colour photo. Grey is taken with the weights
        // those steps use, so the prepared page is the same.
        pixs.reset(pixConvertTo8(pixs.get(), 0));
    }
    reloj.paso("lectura");
    if (!pixs) {
        loaded();
        ERROR_PTR("Error: pixs not made", "Quirel", nullptr);
        api->End();
        return;
    }

    // The table around the page would binarise into speckle and a black frame that the layout
    // analysis and the skew search take for content: read only the page.
    BOX *found = nullptr;
    PixPtr page{recortarPagina(pixs.get(), &found)};
    BoxPtr box{found};
    if (page) {
        l_int32 x, y, w, h;
        boxGetGeometry(box.get(), &x, &y, &w, &h);
        trace_out("Pagina encontrada: x=%d y=%d w=%d h=%d\n", x, y, w, h);
        pixs = std::move(page);
    } else {
        trace_out("Pagina no encontrada: se usa la foto entera\n");
    }
    reloj.paso("recorte");

    trace_out("Rotacion 90 grados por defecto\n");
    pixs.reset(pixRotate90(pixs.get(), 1));
    reloj.paso("giro");
    trace_out("Binarizo la imagen con Sauvola\n");
    // Recognition reads the page in grey (binarising breaks thin and blurred letters); the
    // binary page serves orientation, layout and the pieces' shapes.
    PIX *evened = nullptr;
    // A page too small or too flat to binarise is read as it is rather than dropped.
    if (PIX *binary = pixs ? binarizarPagina(pixs.get(), &evened) : nullptr)
        pixs.reset(binary);
    PixPtr gris{evened};
    reloj.paso("binarizacion");

    PixPtr img_resized{pixs ? tool.resize(pixs.get()) : nullptr};
    pixs.reset();
    reloj.paso("escala");
    loaded();
    reloj.paso("espera");
    if (!img_resized) {
        api->End();
        return;
    }

    PixPtr img_rot;
    if (rotar == 1 && pixGetDepth(img_resized.get()) == 1) {
        PIX *companion = gris.release();
        img_rot.reset(ori.enderezar(img_resized.get(), api.get(), &companion));
        gris.reset(companion);
    } else if (rotar == 1) {
        gris.reset();
        img_rot.reset(ori.rotar_combinado(img_resized.get(), api.get()));
    } else {
        trace_out("PDF: Solo se analariza el deskew\n");
        img_rot.reset(pixCopy(nullptr, img_resized.get()));
        if (gris)
            gris.reset(pixScaleToSize(gris.get(), pixGetWidth(img_rot.get()),
                                      pixGetHeight(img_rot.get())));
    }
    img_resized.reset();
    reloj.paso("orientacion");

    ancho_pagina = pixGetWidth(img_rot.get());
    alto_pagina = pixGetHeight(img_rot.get());
    api->SetPageSegMode(tesseract::PSM_AUTO_ONLY);
    api->SetImage(img_rot.get());
    std::unique_ptr<tesseract::PageIterator> it{api->AnalyseLayout()};
    reloj.paso("disposicion");
    if (it) {
        const int32_t area = pixGetHeight(img_rot.get()) * pixGetWidth(img_rot.get());
        pixa_en_orden.reset(tool.getOrden(it.get(), tesseract::RIL_BLOCK, area, img_rot.get()));
        if (gris && pixa_en_orden) {
            if (PIXA *grey = piezasEnGris(pixa_en_orden.get(), gris.get()))
                pixa_en_orden.reset(grey);
        }
    }
    gris.reset();
    it.reset();
    img_rot.reset();
    // The language stays loaded for ocr: loading it again would delay the first sentence.
    api->Clear();
    motor_cargado = true;
    reloj.paso("piezas");
    reloj.total();
}

void Procesamiento::ocr(int previa)
{
    trace_out("Que onda por aca???%s\n", lan.c_str());
    const bool cargado = std::exchange(motor_cargado, false);
    const retorno result = cargado ? procesarPool(pixa_en_orden.get(), previa, lan, api.get())
                                   : procesarPool(pixa_en_orden.get(), previa, lan, 30000);
    if (cargado)
        api->End();
    text = result.salida_f;
    pixa_en_orden.reset();
}

std::string Procesamiento::getOCRoutput()
{
    return text;
}

void Procesamiento::setHabla(int)
{}

void Procesamiento::mostrame()
{
    if (!pixa_en_orden)
        return;
    const std::string prefix = quirel::rooted(quirel::paths::pieces_debug_prefix);
    const l_int32 n = pixaGetCount(pixa_en_orden.get());
    for (l_int32 i = 0; i < n; i++) {
        PixPtr piece{pixaGetPix(pixa_en_orden.get(), i, L_COPY)};
        const std::string name = prefix + std::to_string(i) + ".png";
        pixWrite(name.c_str(), piece.get(), IFF_PNG);
    }
}
