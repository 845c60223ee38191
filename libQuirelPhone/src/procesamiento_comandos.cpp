// The session's single-image commands: invoice orientation, binarisation, the magnifier's word
// reading and its hq2x enlargement.
#include <cstdlib>
#include <memory>
#include <string>

#include <allheaders.h>
#include <tesseract/baseapi.h>

#include "Binarizar.h"
#include "procesamiento.h"
#include "support/lept_ptr.h"
#include "support/paths.h"
#include "support/trace.h"

std::string Procesamiento::rotar_factura(std::string path_to_fact)
{
    PixPtr image{pixRead(path_to_fact.c_str())};
    if (!image)
        return "No se pudo abrir el archivo! Error!";
    return ori.rotarFactura(image.get());
}

std::string Procesamiento::binarizar_sauvola(std::string path_to_bin)
{
    std::string out = quirel::rooted(quirel::paths::sauvola_png);
    PixPtr src{pixRead(path_to_bin.c_str())};
    Binarizacion binarizador;
    PixPtr bin{binarizador.binarizar(src.get(), 0)};
    PixPtr ret_pix{pixConvert1To8Cmap(bin.get())};
    bin.reset();
    src.reset();
    // On failure the earlier file stays as it was; returning its path would hand the caller
    // an old picture as the new one, so the caller gets the empty text instead.
    if (!ret_pix || pixWrite(out.c_str(), ret_pix.get(), IFF_PNG) != 0)
        return "";
    return out;
}

std::string Procesamiento::ocr_magnificador(std::string path_to_img, std::string tess_lan)
{
    // Names the session's language, not `tess_lan`: the magnifier's callers read it that way.
    trace_out("Idioma Tesseract: %s\n", lan.c_str());
    api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(quirel::paths::tessdata, tess_lan.c_str()) != 0) {
        trace_err("Could not initialize tesseract.\n");
        std::exit(1);
    }

    PixPtr img{pixRead(path_to_img.c_str())};
    if (!img) {
        // Tesseract is never handed a missing image.
        api->End();
        return "";
    }
    api->SetImage(img.get());
    api->SetPageSegMode(tesseract::PSM_SINGLE_WORD);
    std::unique_ptr<char[]> palabra{api->GetUTF8Text()};
    img.reset();
    api->End();
    return palabra ? palabra.get() : "";
}

void Procesamiento::resize_hq2(std::string path)
{
    const int ret = tool.resize_hqx(path);
    if (ret == 0)
        trace_out("Imagen redimensionada\n");
    else if (ret == 1)
        trace_out("No se pudo hacer bien\n");
}
