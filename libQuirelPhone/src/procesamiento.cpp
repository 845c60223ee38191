#include "procesamiento.h"

#include <cstdio>
#include <malloc.h>
#include <unistd.h>
#include <utility>

#include <allheaders.h>
#include <tesseract/baseapi.h>

#include "Sintetizador.h"
#include "preparacion.h"
#include "proc.h"
#include "support/paths.h"
#include "support/trace.h"

Procesamiento::Procesamiento()
{
    trace_out(FIXED_TEXT("Iniciando modulo Procesamiento\n"));
    l_chooseDisplayProg(L_DISPLAY_WITH_XLI);
    // The first session's synthesizer starts the preview channel.
    Sintetizador::Instancia();
    canal = &CanalPrevia::proceso();
    trace_out(FIXED_TEXT("Process ID c++: %d\n"), static_cast<int>(getpid()));
}

Procesamiento::~Procesamiento()
{
    trace_out(FIXED_TEXT("Chau....\n"));
    pixa_en_orden.reset();
    api.reset();
}

void Procesamiento::init(const char *Path, int binarizacion, const char *tess_lan, int rotar)
{
    canal->inicio_de_pagina();

    lan = tess_lan != nullptr ? tess_lan : "";
    trace_out(FIXED_TEXT("Idioma Tesseract: %s\n"), lan.c_str());
    text.clear();
    if (escritura.joinable())
        escritura.join();
    pixa_en_orden.reset(pixaCreate(0));
    ancho_pagina = alto_pagina = 0;
    motor_cargado = false;
    api.reset();

    PaginaPreparada pagina = preparar_pagina(Path, binarizacion, lan, rotar, tool, ori);
    if (pagina.piezas)
        pixa_en_orden = std::move(pagina.piezas);
    api = std::move(pagina.motor);
    motor_cargado = pagina.motor_cargado;
    escala = pagina.escala;
    ancho_pagina = pagina.ancho;
    alto_pagina = pagina.alto;
    // Read-along (mode 3): the page the words' boxes point into; any other page removes the
    // last one's, which would not match.
    cajas = binarizacion == 3 && pagina.imagen != nullptr;
    Sintetizador *sinte = Sintetizador::Instancia();
    sinte->escribir_pagina(nullptr);
    if (cajas) {
        // Compressing a page takes as long as reading a sentence: beside the reading.
        escritura = std::jthread(
            [sinte, imagen = std::move(pagina.imagen)] { sinte->escribir_pagina(imagen.get()); });
    }
}

void Procesamiento::ocr(int previa)
{
    trace_out(FIXED_TEXT("Que onda por aca???%s\n"), lan.c_str());
    const bool cargado = std::exchange(motor_cargado, false);
    const retorno result = cargado ? procesarPool(pixa_en_orden.get(), previa, lan, api.get(),
                                                  *canal, std::exchange(cajas, false), escala)
                                   : procesarPool(pixa_en_orden.get(), previa, lan, 30000, *canal);
    if (cargado)
        api->End();
    text = result.salida_f;
    pixa_en_orden.reset();
    if (escritura.joinable())
        escritura.join(); // the page's image is there once its text is
    // The page's images, the language model and the workers' buffers are freed by now; glibc
    // would keep most of that heap for the next page (in the arenas of the threads that used
    // it), so a long session's resident memory would swing by megabytes from page to page.
    // Given back at the end of each page, it is the phone's again until the next page.
    malloc_trim(0);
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
