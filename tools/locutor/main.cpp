// locutor TEXT NAME VOICE: speaks TEXT with the engine speaker VOICE into NAME.wav, with the time
// of every word in NAME.utt.
#include <cstdio>
#include <string>

#include "ctest_wav.h"
#include "support/paths.h"
#include "support/trace.h"

// Turns the three arguments into one engine session and one synthesis. The engine is initialised
// before the session is opened, and prepare_outputs() must precede sintetizar4(), because the
// event callback writes to what it sets up. On both outcomes the handle is released before the
// engine is shut down.
int main(int argc, char **argv)
{
    if (argc < 4) {
        trace_out("Uso: locutor \"text\" name_output nombre_voz\n");
        return -1;
    }
    const char *libpath = quirel::paths::engine_lib_dir;
    const char *text = argv[1];
    const std::string copy = text;
    const std::string voice = argv[3];
    trace_out("Texto-> %s\n", text);
    trace_out("Voz-> %s\n", voice.c_str());
    const std::string wav_name = std::string(argv[2]) + ".wav";
    const std::string utt_name = std::string(argv[2]) + ".utt";
    trace_out("Nombre salida-> %s\n", utt_name.c_str());
    FILE *utt = std::fopen(utt_name.c_str(), "w+");

    trace_out("libpath-> %s\n", libpath);
    VTAPI_Init(libpath);
    const locutor_vtapi session = initialize(voice.c_str());
    prepare_outputs(text, wav_name.c_str(), utt);
    if (sintetizar4(session.handle, copy.c_str()) < 0) {
        trace_out("No se pudo sintetizar");
        VTAPI_ReleaseHandle(session.handle);
        VTAPI_Exit();
        // A failed synthesis can leave the timing file open; after a successful one sintetizar4()
        // has already closed it.
        close_utt();
    } else {
        trace_out("Fin sintesis - OK");
        VTAPI_ReleaseHandle(session.handle);
        VTAPI_Exit();
    }
    return 1;
}
