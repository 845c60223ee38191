// The WAV files written by VTAPI_TextToFile.
#include <cstdio>

#include "stand_in.h"

namespace stand_in {

// The header goes out first with a data size of 0 to reserve its space; finish() rewrites it once
// the size is known.
WavFile::WavFile(const std::string &path) : path_(path), file_(std::fopen(path.c_str(), "wb"))
{
    if (file_ != nullptr)
        write_header(0);
}

WavFile::~WavFile()
{
    // Unfinished: no file rather than a broken one.
    if (file_ != nullptr) {
        (void)std::fclose(file_);
        (void)std::remove(path_.c_str());
    }
}

bool WavFile::append(const int16_t *pcm, size_t count)
{
    // Samples are stored low byte first whatever the host's byte order: -2 is 0xfffe and becomes
    // fe ff.
    bytes_.resize(count * 2);
    for (size_t i = 0; i < count; i++) {
        const auto v = static_cast<uint16_t>(pcm[i]);
        bytes_[2 * i] = static_cast<unsigned char>(v & 0xff);
        bytes_[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    put(bytes_.data(), bytes_.size());
    data_bytes_ += bytes_.size();
    return ok();
}

bool WavFile::finish()
{
    if (file_ == nullptr)
        return false;
    // The RIFF size field holds 36 plus the data size in 32 bits, so larger data cannot be
    // described.
    if (ok_ && data_bytes_ > 0xffffffffu - 36)
        ok_ = false;
    if (ok_ && std::fseek(file_, 0, SEEK_SET) == 0)
        write_header(static_cast<uint32_t>(data_bytes_));
    else
        ok_ = false;
    // Closing flushes buffered data, so its result counts too. Clearing `file_` keeps the
    // destructor from closing it again.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!(ok_ && closed)) {
        (void)std::remove(path_.c_str());
        return false;
    }
    return true;
}

void WavFile::put(const void *data, size_t size)
{
    // After one failure nothing more is written, and finish() then removes the file.
    if (ok_ && std::fwrite(data, 1, size, file_) != size)
        ok_ = false;
}

void WavFile::put16(uint16_t v)
{
    const unsigned char b[2] = {static_cast<unsigned char>(v & 0xff),
                                static_cast<unsigned char>(v >> 8)};
    put(b, 2);
}

void WavFile::put32(uint32_t v)
{
    put16(static_cast<uint16_t>(v & 0xffff));
    put16(static_cast<uint16_t>(v >> 16));
}

void WavFile::write_header(uint32_t data_bytes)
{
    put("RIFF", 4);
    // Counts what follows this field: 4 bytes of "WAVE", 24 of format chunk and 8 of data chunk
    // header, then the samples.
    put32(36 + data_bytes);
    put("WAVEfmt ", 8);
    put32(16);
    put16(1); // PCM
    put16(1); // mono
    put32(kOutputRate);
    put32(kOutputRate * 2);
    put16(2);
    put16(16);
    put("data", 4);
    put32(data_bytes);
}

} // namespace stand_in
