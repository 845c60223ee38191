/*
 * Writes WAV files whose two size fields are brought up to date by each append, so no closing step
 * is needed to complete the header. wave_init writes the header with no samples counted;
 * wave_append then adds bytes at the end, raises both sizes in place and returns to the end for
 * the next call. All reading, writing and seeking passes through the *_or_die helpers. The two
 * public calls clear a per-thread flag at their start, and the first error sets it, which turns
 * the later helpers into no-ops until the result is reported.
 */
#include "wave_generator.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/trace.h"

namespace {

std::atomic<bool> errors_end_process{true};
// The first I/O error of the current wave_init or wave_append call on this thread; the
// remaining steps of that call are skipped.
thread_local bool failed = false;

// Called after an error's line: ends the process, or marks the current call failed.
void give_up()
{
    if (errors_end_process.load())
        std::exit(1);
    failed = true;
}

} // namespace

void wave_errors_end_process(bool end)
{
    // This setting is shared by the whole process, unlike the failed flag, which belongs to one
    // thread.
    errors_end_process = end;
}

FILE *fopen_or_die(const char *path, const char *mode)
{
    FILE *f = std::fopen(path, mode);
    if (f == nullptr) {
        trace_err("Could not open file %s: %s\n", path, std::strerror(errno));
        give_up();
    }
    return f;
}

void fwrite_or_die(const void *ptr, size_t size, size_t nmemb, FILE *stream)
{
    // The stream position is unknown after an error, so nothing more may be written in this call.
    if (failed)
        return;
    if (std::fwrite(ptr, size, nmemb, stream) < nmemb) {
        trace_err("Could not write to file: %s\n", std::strerror(errno));
        give_up();
    }
}

void fread_or_die(void *ptr, size_t size, size_t nmemb, FILE *stream)
{
    if (failed)
        return;
    if (std::fread(ptr, size, nmemb, stream) < nmemb) {
        trace_err("Could not read from file: %s\n", std::strerror(errno));
        give_up();
    }
}

void fseek_or_die(FILE *stream, long offset, int whence)
{
    if (failed)
        return;
    if (std::fseek(stream, offset, whence) != 0) {
        trace_err("Could not fseek: %s\n", std::strerror(errno));
        give_up();
    }
}

// The format is little-endian whatever the host's byte order.
void write_short(FILE *fd, uint16_t value)
{
    const unsigned char b[2] = {static_cast<unsigned char>(value & 0xff),
                                static_cast<unsigned char>(value >> 8)};
    fwrite_or_die(b, 1, sizeof b, fd);
}

void write_int(FILE *fd, uint32_t value)
{
    const unsigned char b[4] = {
        static_cast<unsigned char>(value & 0xff), static_cast<unsigned char>((value >> 8) & 0xff),
        static_cast<unsigned char>((value >> 16) & 0xff), static_cast<unsigned char>(value >> 24)};
    fwrite_or_die(b, 1, sizeof b, fd);
}

void write_str(FILE *fd, const char *text)
{
    fwrite_or_die(text, 1, std::strlen(text), fd);
}

uint32_t read_int(FILE *fd)
{
    // Zeroed so that a skipped or short read still yields defined bytes.
    unsigned char b[4] = {};
    fread_or_die(b, 1, sizeof b, fd);
    // The bytes 24 08 00 00 (hex) give 0x824, or 2084.
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

FILE *wave_init(const char *filename, int32_t sample_rate)
{
    failed = false;
    // The mode must allow reading too, because add_to_field reads the sizes back.
    FILE *fd = fopen_or_die(filename, "w+b");
    if (fd == nullptr)
        return nullptr;
    write_str(fd, "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 while there are no samples.
    write_int(fd, WAVE_HEADER_SIZE);
    write_str(fd, "WAVE");
    write_str(fd, "fmt ");
    write_int(fd, WAVE_FMT_HEADER_SIZE);
    write_short(fd, WAVE_FORMAT_PCM);
    write_short(fd, WAVE_NUM_CHANNELS);
    write_int(fd, static_cast<uint32_t>(sample_rate));
    // Bytes per second: 16000 samples of 2 bytes give 32000.
    write_int(fd, static_cast<uint32_t>(sample_rate) * WAVE_SAMPLE_SIZE);
    write_short(fd, WAVE_BLOCK_ALIGN);
    write_short(fd, WAVE_BITS_PER_SAMPLE);
    write_str(fd, "data");
    write_int(fd, 0);
    if (failed) {
        (void)std::fclose(fd);
        return nullptr;
    }
    return fd;
}

namespace {

void add_to_field(FILE *fd, long offset, uint32_t n)
{
    fseek_or_die(fd, offset, SEEK_SET);
    const uint32_t size = read_int(fd);
    // Needed twice over: the read moved the position 4 bytes on, and a stdio stream must be
    // repositioned between a read and a write.
    fseek_or_die(fd, offset, SEEK_SET);
    write_int(fd, size + n);
}

} // namespace

bool wave_append(FILE *fd, const char *samples, int32_t num_samples)
{
    failed = false;
    const auto n = static_cast<uint32_t>(num_samples);
    fwrite_or_die(samples, 1, n, fd);
    // Offset 4 holds the RIFF size and offset 40 the data size. A first append of 2048 bytes takes
    // them from 36 to 2084 and from 0 to 2048.
    add_to_field(fd, 4, n);
    add_to_field(fd, 40, n);
    // The next append writes wherever the stream stands, so it must be left at the end, not inside
    // the header.
    fseek_or_die(fd, 0, SEEK_END);
    return !failed;
}

void wave_write(FILE *fd, const char *samples, int32_t num_samples)
{
    (void)wave_append(fd, samples, num_samples);
}
