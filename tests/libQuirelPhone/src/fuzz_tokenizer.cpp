// libFuzzer harness for sentence splitting: whatever the recognised text, the scanners give what
// the regular expressions give (on texts short enough for the standard matcher), and the
// sentences put back together are the text they were cut from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tokenizer.h"
#include "tokenizer_reference.h"

namespace {
// The standard matcher recurses once per character; under AddressSanitizer its frames are large.
constexpr size_t kReferenceLimit = 512;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(bytes), size);
    const std::string split = tokenizer_split(text);
    const SentenceList sentences = tokenizer_regex(split);

    std::string joined;
    for (const auto &[sentence, tag] : sentences) {
        if (tag < -1 || tag > 1 || sentence.empty())
            std::abort();
        joined += sentence;
    }
    if (joined != split)
        std::abort();

    if (size <= kReferenceLimit) {
        if (split != tokenizer_reference::reference_split(text))
            std::abort();
        if (sentences != tokenizer_reference::reference_regex(split))
            std::abort();
        if (tokenizer_regex(text) != tokenizer_reference::reference_regex(text))
            std::abort();
    }
    return 0;
}
