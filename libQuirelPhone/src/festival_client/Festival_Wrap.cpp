#include "Festival_Wrap.h"

#include <filesystem>

#include <EST_io_aux.h>

#include "support/paths.h"
#include "support/trace.h"
#include "vtapi_session.h"

Festival_Wrap::Festival_Wrap() : output_path(quirel::rooted(quirel::paths::last_wav))
{
    apilla = initVtApi(output_path.c_str());
}

Festival_Wrap::~Festival_Wrap() = default;

std::string Festival_Wrap::speak(const std::string &text, int32_t speed)
{
    if (apilla.handle == nullptr) {
        // A failure shut the engine down: start it afresh, so that it costs one text only.
        apilla = initVtApi(output_path.c_str());
        if (apilla.handle != nullptr && !voice_.empty())
            apilla = setEngine(apilla, voice_.c_str());
        if (apilla.handle == nullptr) {
            ret_file.clear();
            return ret_file;
        }
    }
    const std::string name = std::string(make_tmp_filename()) + ".wav";
    const char *result = sintetizar1(apilla, text.c_str(), name.c_str(), speed);
    if (file_engine_released())
        apilla = {};
    // A file the engine could not make is no file to play.
    std::error_code ec;
    ret_file =
        vtapi_session::is_failure(result) || !std::filesystem::exists(result, ec) ? "" : result;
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
    setVoice(vtapi_session::voice_name(voz_seleccionada));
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
    voice_ = voice;
    // Without an engine the voice is taken up when the next text starts one.
    if (apilla.handle != nullptr)
        apilla = setEngine(apilla, voice.c_str());
}

int32_t Festival_Wrap::get_selected_voice(int32_t)
{
    return voz_seleccionada;
}

void Festival_Wrap::setSilencio(bool)
{}

void Festival_Wrap::sayTextMutable(std::string)
{}

void Festival_Wrap::text2Wav_deletreo(std::string)
{}
