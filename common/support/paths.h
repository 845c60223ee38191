// The fixed paths of the system. Reentrant.
//
// What the system writes or listens on may be moved under the directory named by QUIREL_ROOT,
// so that tests run isolated and in parallel; without it they are exactly the paths below.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unistd.h>

namespace quirel {

namespace paths {
// Written or listened on: use them through rooted().
constexpr const char *wav_dir = "/var/quirel/wav/";
constexpr const char *previa_socket = "/var/quirel/unix_ipc/previa_unix";
constexpr const char *ocularis_socket = "/var/quirel/unix_ipc/ocularis";
constexpr const char *last_foto = "/var/quirel/picamera/last_foto";
constexpr const char *utt_dir = "/tmp/wav/";
// The prepared page of the last `init` in mode 3, in the word timings' folder (read-along).
constexpr const char *page_image = "/tmp/wav/page.png";
constexpr const char *last_wav = "/tmp/last_wav.wav";
constexpr const char *output_bmp = "/tmp/output.bmp";
constexpr const char *sauvola_png = "/tmp/sauvola.png";
// Debug images: the corrected page, the prepared pieces, the two orderings' steps.
constexpr const char *angle_debug_png = "/home/quirel/imagen_corregido_angulo.png";
constexpr const char *pieces_debug_prefix = "/home/quirel/salidas/imagen_segmentada_";
constexpr const char *page_order_debug_dir = "/var/quirel/lept/";
constexpr const char *leaflet_order_debug_dir = "/var/quirel/folletos_diarios/";

// Installed data, only read: never relocated. Tesseract's places fall back to debian_tessdata
// (tessdata_among).
constexpr const char *tessdata = "/usr/local/share/tessdata/";
// The block orderings read the distribution's Tesseract data.
constexpr const char *order_tessdata = "/usr/share/tesseract-ocr/tessdata/";
// Where Debian's tesseract-ocr-* packages put the data: the fallback of both places above.
constexpr const char *debian_tessdata = "/usr/share/tesseract-ocr/5/tessdata/";
constexpr const char *engine_lib_dir = "/usr/local/lib";
} // namespace paths

// The first of `dirs` that holds a ".traineddata" file for every language of `lang` ("spa+eng");
// the first of them when none does, so that the failure names the usual place.
inline std::string tessdata_among(std::initializer_list<const char *> dirs, std::string_view lang)
{
    auto holds_all = [lang](const std::string &dir) {
        std::string_view rest = lang.empty() ? std::string_view("eng") : lang;
        while (true) {
            const size_t plus = rest.find('+');
            const std::string_view one = rest.substr(0, plus);
            if (!one.empty() &&
                access((dir + std::string(one) + ".traineddata").c_str(), R_OK) != 0)
                return false;
            if (plus == std::string_view::npos)
                return true;
            rest.remove_prefix(plus + 1);
        }
    };
    for (const char *dir : dirs)
        if (holds_all(dir))
            return dir;
    return *dirs.begin();
}

// Tesseract's data for `lang`: the fixed place first, so that data a device installs there
// wins, then the distribution's.
inline std::string tessdata_dir(std::string_view lang)
{
    return tessdata_among({paths::tessdata, paths::debian_tessdata}, lang);
}

// `path` as the running process must use it: prefixed by QUIREL_ROOT when that is set.
inline std::string rooted(const char *path)
{
    const char *root = std::getenv("QUIREL_ROOT");
    if (root == nullptr || *root == '\0')
        return path;
    return std::string(root) + path;
}

} // namespace quirel
