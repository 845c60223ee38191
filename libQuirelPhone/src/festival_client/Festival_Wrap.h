// Speaks short texts on demand into fresh WAV files, with an engine session of its own.
// Thread-bound: calls must not overlap (the file adaptor's state is process-wide).
#pragma once

#include <cstdint>
#include <string>

#include "ctest_wav.h"

class Festival_Wrap
{
public:
    Festival_Wrap();
    virtual ~Festival_Wrap();

    // Path of a new WAV file holding `text` at the default speed; empty if none was made.
    std::string sayText(std::string text);
    // The same at the editor speed.
    std::string sayText_editor(std::string text);
    void set_tts(int32_t voz_sistema);
    void set_speed_editor(int32_t speed);
    // Spelling out is not offered: always the empty text.
    std::string get_wav_deletreo(std::string texto);

    void setVoice(std::string voice);
    int32_t get_selected_voice(int32_t);
    void setSilencio(bool);
    void sayTextMutable(std::string);
    void text2Wav_deletreo(std::string);

private:
    std::string speak(const std::string &text, int32_t speed);

    std::string output_path;
    my_vtapi apilla{};
    std::string ret_file;
    std::string voice_; // the speaker last asked for; empty for the default one
    int32_t voz_seleccionada = 0;
    int32_t speed_editor = 200;
};
