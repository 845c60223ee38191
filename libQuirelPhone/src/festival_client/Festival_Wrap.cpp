#include "Festival_Wrap.h"

#include <filesystem>

#include <EST_io_aux.h>

#include "support/paths.h"
#include "support/trace.h"

namespace {

const char *voice_name(int32_t voz)
{
    switch (voz) {
    case 0:
        return "alba";
    case 1:
        return "francisco";
    case 2:
        return "julie";
    case 3:
        return "james";
    default:
        trace_out("Usando voz por defecto\n");
        return "alba";
    }
}

// The adaptor's failure marker, a pointer value of -1.
bool failed(const char *result)
{
    return result == nullptr ||
           result == reinterpret_cast<const char *>(-1); // NOLINT(performance-no-int-to-ptr)
}

} // namespace

Festival_Wrap::Festival_Wrap() : output_path(quirel::rooted("/tmp/last_wav.wav"))
{
    apilla = initVtApi(output_path.c_str());
}

Festival_Wrap::~Festival_Wrap() = default;

std::string Festival_Wrap::speak(const std::string &text, int32_t speed)
{
    const std::string name = std::string(make_tmp_filename()) + ".wav";
    const char *result = sintetizar1(apilla, text.c_str(), name.c_str(), speed);
    // A file the engine could not make is no file to play.
    std::error_code ec;
    ret_file = failed(result) || !std::filesystem::exists(result, ec) ? "" : result;
    trace_out("Volviendo\n");
    return ret_file;
}

std::string Festival_Wrap::sayText(std::string text)
{
    return speak(text, -1);
}

std::string Festival_Wrap::sayText_editor(std::string text)
{
    return speak(text, speed_editor);
}

void Festival_Wrap::set_tts(int32_t voz_sistema)
{
    voz_seleccionada = voz_sistema;
    trace_out("Voz recibida%d\n", voz_sistema);
    setVoice(voice_name(voz_seleccionada));
}

void Festival_Wrap::set_speed_editor(int32_t speed)
{
    speed_editor = speed;
    trace_out("Velocidad Editor seteada%d\n", speed);
}

std::string Festival_Wrap::get_wav_deletreo(std::string)
{
    return "";
}

void Festival_Wrap::setVoice(std::string voice)
{
    apilla = setEngine(apilla, voice.c_str());
}

int32_t Festival_Wrap::get_selected_voice(int32_t)
{
    return voz_seleccionada;
}

void Festival_Wrap::setSilencio(bool) {}

void Festival_Wrap::sayTextMutable(std::string) {}

void Festival_Wrap::text2Wav_deletreo(std::string) {}
