// Mono 16-bit PCM WAV files that are valid after every append. Reentrant (one stream per caller).
//
// I/O errors print a line on standard error and then end the process with status 1, unless the
// process has turned that off (a library must not end its host): then the call reports failure.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int WAVE_FORMAT_PCM = 1;
constexpr int WAVE_NUM_CHANNELS = 1;
constexpr int WAVE_SAMPLE_SIZE = 2;
constexpr int WAVE_BITS_PER_SAMPLE = WAVE_SAMPLE_SIZE * 8;
constexpr int WAVE_BLOCK_ALIGN = WAVE_NUM_CHANNELS * WAVE_SAMPLE_SIZE;
constexpr int WAVE_FMT_HEADER_SIZE = 16;
constexpr int WAVE_HEADER_SIZE = 36;

extern "C" {
// Creates or truncates `filename` ("w+b"), writes the 44-byte header, returns the open stream.
FILE *wave_init(const char *filename, int32_t sample_rate);
// Appends `num_samples` bytes and updates the RIFF and data sizes.
void wave_write(FILE *fd, const char *samples, int32_t num_samples);
}

// Whether I/O errors end the process (the default) or are reported: wave_init then returns null
// after closing what it opened, and wave_append returns false.
void wave_errors_end_process(bool end);
// wave_write, telling whether all of it reached the file.
bool wave_append(FILE *fd, const char *samples, int32_t num_samples);

void write_short(FILE *fd, uint16_t value);
void write_int(FILE *fd, uint32_t value);
void write_str(FILE *fd, const char *text);
uint32_t read_int(FILE *fd);

FILE *fopen_or_die(const char *path, const char *mode);
void fwrite_or_die(const void *ptr, size_t size, size_t nmemb, FILE *stream);
void fread_or_die(void *ptr, size_t size, size_t nmemb, FILE *stream);
void fseek_or_die(FILE *stream, long offset, int whence);
