/*
 * Speaks single texts and builds two in-memory recordings, one picked when `resumen` is 0 and the
 * other for any other value. The appending methods all go through append_file, and save_audio
 * writes the chosen recording out. get_wav leaves both recordings alone and reports on the preview
 * channel instead.
 */
#include "Sintetizador.h"
#include "procesamiento.h"
#include "support/trace.h"

namespace {

// Appends the WAV file at `path` to `recording` when the speech tools can read it.
void append_file(EST_Wave &recording, const std::string &path)
{
    // A file that cannot be read leaves the recording as it was, and the caller is not told.
    EST_Wave wave;
    if (wave.load(EST_String(path.c_str()), 0, 0, EST_Wave::default_sample_rate) == read_ok)
        recording += wave;
}

} // namespace

void Procesamiento::clear_wav()
{
    acu_wav.clear();
    acu_wav_resumen.clear();
}

void Procesamiento::get_wav(std::string texto, std::string nomenclatura, std::string resumen,
                            int fin)
{
    if (fin != 0) {
        canal->fin(true);
        return;
    }
    const std::string res = Sintetizador::Instancia()->sintetizar(texto, nomenclatura);
    // With an empty name there is no file to announce, so a lost one is reported.
    if (res.empty())
        CanalPrevia::archivo_perdido();
    else
        canal->archivo_listo(res, resumen);
}

void Procesamiento::get_wav_joined(std::string file, std::string, int resumen)
{
    // No separator is added, so the directory's path must end in one.
    append_file(resumen != 0 ? acu_wav_resumen : acu_wav,
                Sintetizador::Instancia()->get_wav_path() + file + ".wav");
}

void Procesamiento::get_wav_joined_sinth(std::string texto, std::string acum_wave, int resumen)
{
    Sintetizador *sint = Sintetizador::Instancia();
    const std::string sintetizado = sint->sintetizar(texto, acum_wave);
    if (sintetizado.empty())
        return;
    append_file(resumen != 0 ? acu_wav_resumen : acu_wav, sint->get_wav_path() + sintetizado);
}

void Procesamiento::acumulate_wav(std::string wav_path, int resumen)
{
    append_file(resumen != 0 ? acu_wav_resumen : acu_wav, wav_path);
}

void Procesamiento::save_audio(int resumen)
{
    // Saving does not empty the recording: a later save writes the old audio again with whatever
    // was appended since, unless clear_wav came between.
    const std::string dir = Sintetizador::Instancia()->get_wav_path();
    if (resumen == 0) {
        acu_wav.save(EST_String((dir + "actual.wav").c_str()), "");
        trace_out(FIXED_TEXT("acu_Wav lenght->%d\n"), acu_wav.num_samples());
    } else {
        acu_wav_resumen.save(EST_String((dir + "actual_r.wav").c_str()), "");
        trace_out(FIXED_TEXT("acu_Wav lenght resumen->%d\n"), acu_wav_resumen.num_samples());
    }
}

void Procesamiento::set_tts_engine_and_voice(int voz)
{
    Sintetizador::Instancia()->set_tts(voz);
}
