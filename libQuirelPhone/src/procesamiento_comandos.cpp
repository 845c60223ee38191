// The session's single-image commands: invoice orientation, binarisation, the magnifier's word
// reading and its hq2x enlargement.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <allheaders.h>
#include <tesseract/baseapi.h>

#include "Binarizar.h"
#include "motor.h"
#include "procesamiento.h"
#include "support/lept_ptr.h"
#include "support/no_follow.h"
#include "support/paths.h"
#include "support/trace.h"

std::string Procesamiento::rotar_factura(std::string path_to_fact)
{
    PixPtr image{pixRead(path_to_fact.c_str())};
    if (!image)
        return FIXED_TEXT("No se pudo abrir el archivo! Error!");
    return ori.rotarFactura(image.get());
}

std::string Procesamiento::binarizar_sauvola(std::string path_to_bin)
{
    std::string out = quirel::rooted(quirel::paths::sauvola_png);
    // A caller that opens the path after a failure finds no file, never the previous picture.
    (void)std::remove(out.c_str());
    PixPtr src{pixRead(path_to_bin.c_str())};
    Binarizacion binarizador;
    PixPtr bin{binarizador.binarizar(src.get(), 0)};
    PixPtr ret_pix{pixConvert1To8Cmap(bin.get())};
    bin.reset();
    src.reset();
    // In world-writable /tmp: never written through a link.
    std::unique_ptr<FILE, FreeWith<std::fclose>> file{ret_pix ? fopen_no_follow(out.c_str(), "wb")
                                                              : nullptr};
    const bool written = file && pixWriteStream(file.get(), ret_pix.get(), IFF_PNG) == 0 &&
                         std::fclose(file.release()) == 0;
    if (!written)
        (void)std::remove(out.c_str()); // no half-written file either
    return out;
}

std::string Procesamiento::ocr_magnificador(std::string path_to_img, std::string tess_lan)
{
    // Names the session's language, not `tess_lan`: the magnifier's callers read it that way.
    trace_out(FIXED_TEXT("Idioma Tesseract: %s\n"), lan.c_str());
    // An engine of its own: a page prepared for ocr keeps the session's engine loaded.
    MotorPtr motor = crear_motor(quirel::paths::tessdata, tess_lan);

    PixPtr img{pixRead(path_to_img.c_str())};
    if (!img) {
        // Tesseract is never handed a missing image.
        motor->End();
        return "";
    }
    motor->SetImage(img.get());
    motor->SetPageSegMode(tesseract::PSM_SINGLE_WORD);
    std::unique_ptr<char[]> palabra{motor->GetUTF8Text()};
    img.reset();
    motor->End();
    return palabra ? palabra.get() : "";
}

void Procesamiento::resize_hq2(std::string path)
{
    // The previous enlargement must not pass for this one's if it fails.
    (void)std::remove(quirel::rooted(Herramienta::PATH_HQX_OUT).c_str());
    const int ret = tool.resize_hqx(path);
    if (ret == 0)
        trace_out(FIXED_TEXT("Imagen redimensionada\n"));
    else if (ret == 1)
        trace_out(FIXED_TEXT("No se pudo hacer bien\n"));
}
