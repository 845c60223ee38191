// The fixed paths the system writes or listens on. Reentrant.
//
// Every one of them may be moved under the directory named by QUIREL_ROOT, so that tests run
// isolated and in parallel; without it they are exactly the paths below. Installed data that is
// only read (Tesseract's data, the engine library) is never moved.
#pragma once

#include <cstdlib>
#include <string>

namespace quirel {

namespace paths {
constexpr const char *wav_dir = "/var/quirel/wav/";
constexpr const char *unix_ipc_dir = "/var/quirel/unix_ipc/";
constexpr const char *previa_socket = "/var/quirel/unix_ipc/previa_unix";
constexpr const char *ocularis_socket = "/var/quirel/unix_ipc/ocularis";
constexpr const char *picamera_dir = "/var/quirel/picamera/";
constexpr const char *last_foto = "/var/quirel/picamera/last_foto";
constexpr const char *utt_dir = "/tmp/wav/";
constexpr const char *output_bmp = "/tmp/output.bmp";
constexpr const char *sauvola_png = "/tmp/sauvola.png";
constexpr const char *debug_dir = "/home/quirel/";
} // namespace paths

// `path` as the running process must use it: prefixed by QUIREL_ROOT when that is set.
inline std::string rooted(const char *path)
{
    const char *root = std::getenv("QUIREL_ROOT");
    if (root == nullptr || *root == '\0')
        return path;
    return std::string(root) + path;
}

} // namespace quirel
