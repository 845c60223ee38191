// The espeak-ng stand-in, driven through the engine interface as the adaptors drive it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "vtapi.h"

namespace {

using namespace std::chrono_literals;

// One callback as it arrived. The record is copied, but a pointer inside it is not followed; the
// samples go to Log::audio while the callback still runs.
struct Event {
    int32_t type;
    // The meaning of nBufferSize depends on the type: a byte count for an audio chunk, a sample
    // position for a word.
    VTAPI_AUDIO_EVENT record;
    std::thread::id thread;
};

// What one handle has reported since its log was last taken; audio joins the chunks in order of
// arrival.
struct Log {
    std::vector<Event> events;
    std::vector<unsigned char> audio;
    bool ended = false; // AUDIO_EVENT_BUFFER_END or AUDIO_EVENT_FAILURE seen
};

// Everything the engine reports, per handle.
class Recorder
{
public:
    // The callback gets a handle but no pointer of the caller's, so it needs one recorder it can
    // reach by itself. The object lives until the process ends, which is why logs and the hook
    // have to be cleared between uses.
    static Recorder &get()
    {
        static Recorder r;
        return r;
    }

    static void callback(VTAPI_HANDLE h, int32_t type, void *param)
    {
        Recorder &r = get();
        const auto *ev = static_cast<const VTAPI_AUDIO_EVENT *>(param);
        // Held until the callback returns, the hook included. A hook that called take or peek
        // would lock the same mutex again and hang.
        std::scoped_lock lock(r.mutex_);
        // The first event of a handle creates its log here.
        Log &log = r.logs_[h];
        log.events.push_back({type, *ev, std::this_thread::get_id()});
        if (type == AUDIO_EVENT_BUFFER)
            log.audio.insert(log.audio.end(), ev->pFrameBuffer, ev->pFrameBuffer + ev->nBufferSize);
        // A failure counts as an end too; otherwise take would sit out its whole time limit after
        // a failed synthesis.
        if (type == AUDIO_EVENT_BUFFER_END || type == AUDIO_EVENT_FAILURE)
            log.ended = true;
        // Wakes waiters on every event, whichever handle it belongs to; the predicate in take
        // sorts out whether their own handle has ended.
        r.changed_.notify_all();
        if (r.on_event_)
            r.on_event_(h, type);
    }

    // Waits for the end of the synthesis and hands over its log.
    Log take(VTAPI_HANDLE h)
    {
        std::unique_lock lock(mutex_);
        // The lookup creates an empty log if nothing has arrived yet. After 120 seconds the wait
        // gives up and the partial log is returned, so it is the caller's checks on the events
        // that show the timeout.
        changed_.wait_for(lock, 120s, [&] { return logs_[h].ended; });
        Log log = std::move(logs_[h]);
        // Removing the entry also drops the ended flag. If it stayed, the next take on this handle
        // would return at once, before the new synthesis had finished.
        logs_.erase(h);
        return log;
    }

    // What has arrived so far, without waiting.
    Log peek(VTAPI_HANDLE h)
    {
        // The log is moved out and erased as in take, so a second call returns only what came in
        // between.
        std::scoped_lock lock(mutex_);
        Log log = std::move(logs_[h]);
        logs_.erase(h);
        return log;
    }

    // Written without the mutex, so it may be changed only while no engine thread can be
    // reporting.
    void on_event(void (*f)(VTAPI_HANDLE, int32_t)) { on_event_ = f; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<VTAPI_HANDLE, Log> logs_;
    void (*on_event_)(VTAPI_HANDLE, int32_t) = nullptr;
};

// Cuts the spoken words out of the text by the offsets of the word events. Both offsets are
// inclusive: in "Hola mundo" the second word is 5 to 9, and 9 - 5 + 1 gives its 5 bytes.
std::vector<std::string> words_of(const Log &log, const std::string &text)
{
    std::vector<std::string> words;
    for (const Event &e : log.events) {
        if (e.type != AUDIO_EVENT_WORD_BOUNDARY)
            continue;
        const int32_t first = e.record.nTextStartOffset;
        const int32_t last = e.record.nTextEndOffset;
        EXPECT_LE(0, first);
        EXPECT_LE(first, last);
        EXPECT_LT(last, static_cast<int32_t>(text.size()));
        // The expectations above record a failure but carry on, so the range is tested again
        // before substr, which throws when its start lies past the end.
        if (0 <= first && first <= last && last < static_cast<int32_t>(text.size()))
            words.push_back(text.substr(first, last - first + 1));
    }
    return words;
}

std::vector<int32_t> types_of(const Log &log)
{
    std::vector<int32_t> types;
    for (const Event &e : log.events)
        types.push_back(e.type);
    return types;
}

int count_of(const Log &log, int32_t type)
{
    int n = 0;
    for (const Event &e : log.events)
        n += e.type == type;
    return n;
}

// A null handle asks for the last error of calls that take no handle, such as VTAPI_GetEngine. The
// text is copied into a string, so it can be compared after further calls.
std::string message(VTAPI_HANDLE h)
{
    return VTAPI_GetLastErrorInfo(h).szMsg;
}

struct WavInfo {
    bool valid = false;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0, data_bytes = 0;
    size_t file_size = 0;
};

// Reads the whole file and accepts only the plain 44-byte header, with the samples right behind
// it. A missing or short file, or one with another chunk before "data", gives a result with valid
// false and zeros.
WavInfo read_wav(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> b{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
    WavInfo w;
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVEfmt ", 8) != 0 || std::memcmp(b.data() + 36, "data", 4) != 0)
        return w;
    // WAV numbers are little-endian, low byte first: the bytes 0x80 0x3e give 0x3e80, which is
    // 16000.
    const auto u16 = [&](size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); };
    const auto u32 = [&](size_t at) { return uint32_t{u16(at)} | uint32_t{u16(at + 2)} << 16; };
    // The RIFF size leaves out its own 8-byte start. Comparing it with the real length catches a
    // header that was never completed after the samples were written.
    w.valid = u32(4) == b.size() - 8;
    w.format = u16(20);
    w.channels = u16(22);
    w.rate = u32(24);
    w.bits = u16(34);
    w.data_bytes = u32(40);
    w.file_size = b.size();
    return w;
}

// Repeats a sentence of 57 UTF-8 bytes until the size is reached, then adds "Fin.", a word found
// nowhere else, so a test can tell that the end was spoken. Asking for 3000 gives 53 copies and
// 3025 bytes.
std::string long_spanish_text(size_t at_least)
{
    std::string text;
    while (text.size() < at_least)
        text += "La casa de la pradera tiene árboles y un río pequeño. ";
    return text + "Fin.";
}

// Each test runs between one Init and one Exit. The last Exit releases the handles still open, so
// most tests leave theirs to TearDown.
class Vtapi : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(VTAPI_Init("/usr/local/lib"), VTAPI_SUCCESS); }
    void TearDown() override { VTAPI_Exit(); }

    // A handle speaking with `speaker`, its events going to the recorder.
    static VTAPI_HANDLE open(const char *speaker = "alba")
    {
        VTAPI_HANDLE h = VTAPI_CreateHandle();
        EXPECT_NE(h, nullptr);
        VTAPI_ENGINE_HANDLE e = VTAPI_GetEngine(speaker, "p16");
        EXPECT_NE(e, nullptr) << message(nullptr);
        // Loading has to come before the handle takes the speaker: an engine that is not loaded is
        // refused, as CallsOutOfOrderAreRefused shows.
        EXPECT_EQ(VTAPI_LoadEngine(e), VTAPI_SUCCESS);
        EXPECT_EQ(VTAPI_SetEngineHandle(h, e), VTAPI_SUCCESS);
        // Success is any value from 0 up here, not VTAPI_SUCCESS alone. A test that wants fewer
        // events calls this again with its own mask.
        EXPECT_GE(VTAPI_SetEvent(h, Recorder::callback, AUDIO_EVENT_ALL), 0);
        EXPECT_EQ(VTAPI_SetOutputBuffer(h, 0), VTAPI_SUCCESS);
        return h;
    }

    // Starts a synthesis and waits for its end. A length of -1 speaks the whole string, any other
    // value that many bytes.
    static Log speak(VTAPI_HANDLE h, const std::string &text, int32_t length = -1)
    {
        EXPECT_EQ(VTAPI_SynthesizeAsync(h, text.c_str(), length, TEXT_FORMAT_UTF8, -1),
                  VTAPI_SUCCESS)
            << message(h);
        return Recorder::get().take(h);
    }

    std::string temp_path(const std::string &name) const
    {
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        // The test name and process id keep test programs running at the same time from writing to
        // the same file.
        return testing::TempDir() + "vtapi-" + info->name() + "-" + std::to_string(getpid()) + "-" +
               name;
    }
};

TEST_F(Vtapi, EveryEventArrivesInOrderOnTheEngineThread)
{
    VTAPI_HANDLE h = open();
    const std::string text = "Hola mundo. Esto es una prueba.";
    const Log log = speak(h, text);

    const auto types = types_of(log);
    // Stops the test on a short log, because front, back and the index size - 2 below need
    // elements to read.
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types.front(), AUDIO_EVENT_START_INPUT_STREAM);
    EXPECT_EQ(types.back(), AUDIO_EVENT_BUFFER_END);
    EXPECT_EQ(types[types.size() - 2], AUDIO_EVENT_END_INPUT_STREAM);
    EXPECT_EQ(count_of(log, AUDIO_EVENT_BUFFER_END), 1);
    EXPECT_EQ(count_of(log, AUDIO_EVENT_END_INPUT_STREAM), 1);
    EXPECT_EQ(count_of(log, AUDIO_EVENT_FAILURE), 0);
    EXPECT_EQ(count_of(log, AUDIO_EVENT_SENTENCE_BOUNDARY), 2);

    EXPECT_EQ(words_of(log, text),
              (std::vector<std::string>{"Hola", "mundo", "Esto", "es", "una", "prueba"}));
    // Word times are 16 kHz sample counts inside the audio, in order.
    const auto samples = static_cast<int32_t>(log.audio.size() / 2);
    // Starting at -1 lets the first word begin at sample 0 under the strict comparison below.
    int32_t previous = -1;
    for (const Event &e : log.events) {
        EXPECT_NE(e.thread, std::this_thread::get_id());
        if (e.type == AUDIO_EVENT_BUFFER) {
            // A sample is two bytes, so an odd size would mean a chunk that splits one.
            EXPECT_TRUE(e.record.nBufferSize > 0 && e.record.nBufferSize % 2 == 0);
        }
        if (e.type != AUDIO_EVENT_WORD_BOUNDARY)
            continue;
        EXPECT_GT(e.record.nBufferSize, previous);
        EXPECT_LT(e.record.nBufferSize, samples);
        previous = e.record.nBufferSize;
    }
    // About two seconds of speech at 16000 Hz.
    EXPECT_GT(samples, 16000);
    // The upper bound catches audio that is repeated or far too slow, while leaving room for the
    // voice's pace.
    EXPECT_LT(samples, 6 * 16000);
}

// Accented letters take two bytes, so offsets counted in characters would cut words in the wrong
// place. "Él" covers bytes 0 to 2 and "comió" bytes 4 to 9, six bytes for five letters.
TEST_F(Vtapi, WordOffsetsAreUtf8Bytes)
{
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"Él comió piñas, ácidas.", {"Él", "comió", "piñas", "ácidas"}},
        {"¿Qué tal, Ñandú? Muy bien.", {"Qué", "tal", "Ñandú", "Muy", "bien"}},
        {"a", {"a"}},
    };
    // One handle serves all the cases, so offsets must also start again from 0 with each
    // synthesis.
    VTAPI_HANDLE h = open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(words_of(speak(h, c.text), c.text), c.words);
    }
    // Only the given bytes are spoken.
    EXPECT_EQ(words_of(speak(h, "Hola mundo", 4), "Hola"), std::vector<std::string>{"Hola"});
}

// Numbers, abbreviations, symbols, broken UTF-8: whatever espeak-ng makes of them, offsets stay
// inside the text and the synthesis ends normally.
TEST_F(Vtapi, OffsetsNeverLeaveTheText)
{
    // The last two entries hold nothing but punctuation and blanks. They may yield no words at
    // all, but must still end normally.
    const std::string texts[] = {
        "Tengo 1234 euros y 3,5 kilos, Sr. Pérez.",
        "Call 555-0199 at 10:30 p.m., e.g. now!",
        "Hola \xf0\x9f\x98\x80 mundo \xe2\x82\xac 5",
        "bad \xff\xfe bytes \x80 here \xc3",
        "trunc\xe2\x82",
        "¿¡...!?",
        "   \n\t ",
    };
    VTAPI_HANDLE h = open("james");
    for (const std::string &text : texts) {
        // Prints the text with its broken bytes escaped, so the trace of a failure stays readable.
        SCOPED_TRACE(testing::PrintToString(text));
        const Log log = speak(h, text);
        words_of(log, text); // checks every offset
        EXPECT_EQ(count_of(log, AUDIO_EVENT_BUFFER_END), 1);
        EXPECT_EQ(count_of(log, AUDIO_EVENT_FAILURE), 0);
    }
}

TEST_F(Vtapi, FourSpeakersSpeakWithDifferentVoices)
{
    std::vector<std::vector<unsigned char>> audio;
    for (const char *speaker : {"alba", "francisco", "julie", "james"}) {
        SCOPED_TRACE(speaker);
        VTAPI_HANDLE h = open(speaker);
        const Log log = speak(h, "Hola, buenos días.");
        EXPECT_GT(log.audio.size(), 16000u);
        // Each recording is compared with those before it, six pairs for four speakers, so two
        // names sharing one voice are caught.
        for (const auto &other : audio)
            EXPECT_NE(log.audio, other);
        audio.push_back(log.audio);
    }
}

TEST_F(Vtapi, UnknownSpeakersAndTypesFailWithAClearMessage)
{
    VTAPI_HANDLE h = VTAPI_CreateHandle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(VTAPI_GetEngine("pedro", "p16"), nullptr);
    // VTAPI_GetEngine takes no handle, so its error must be readable both through null and through
    // a handle that has had no error of its own.
    for (VTAPI_HANDLE which : {VTAPI_HANDLE{nullptr}, h})
        EXPECT_EQ(message(which), "VTAPI_GetEngine: unknown speaker \"pedro\" (this engine has "
                                  "alba, francisco, julie and james)");
    EXPECT_LT(VTAPI_GetLastErrorInfo(nullptr).nErr, 0);

    EXPECT_EQ(VTAPI_GetEngine("alba", "p22"), nullptr);
    EXPECT_EQ(message(h),
              "VTAPI_GetEngine: unknown speaker type \"p22\" (this engine has \"p16\")");
    EXPECT_EQ(VTAPI_GetEngine(nullptr, nullptr), nullptr);
}

TEST_F(Vtapi, CallsOutOfOrderAreRefused)
{
    VTAPI_HANDLE h = VTAPI_CreateHandle();
    ASSERT_NE(h, nullptr);
    VTAPI_ENGINE_HANDLE e = VTAPI_GetEngine("julie", "p16");
    ASSERT_NE(e, nullptr);
    // The handle exists but has no speaker yet.
    EXPECT_LT(VTAPI_SynthesizeAsync(h, "hello", -1, TEXT_FORMAT_UTF8, -1), 0);
    EXPECT_EQ(message(h), "VTAPI_SynthesizeAsync: no speaker loaded");
    EXPECT_LT(VTAPI_SetEngineHandle(h, e), 0);
    EXPECT_LT(VTAPI_UnloadEngine(e), 0);
    EXPECT_EQ(VTAPI_LoadEngine(e), VTAPI_SUCCESS);
    EXPECT_EQ(VTAPI_SetEngineHandle(h, e), VTAPI_SUCCESS);
    // From here on the speaker is loaded and set, so each refusal comes from the one bad argument:
    // the text format, the null text, the event mask, the buffer size, the engine handle.
    EXPECT_LT(VTAPI_SynthesizeAsync(h, "hello", -1, 1, -1), 0);
    EXPECT_LT(VTAPI_SynthesizeAsync(h, nullptr, -1, TEXT_FORMAT_UTF8, -1), 0);
    EXPECT_LT(VTAPI_SetEvent(h, Recorder::callback, 4096), 0);
    EXPECT_LT(VTAPI_SetOutputBuffer(h, 3), 0);
    // A real pointer of the wrong kind: the library has to recognise that it is not one of its
    // engines.
    EXPECT_LT(VTAPI_LoadEngine(reinterpret_cast<VTAPI_ENGINE_HANDLE>(h)), 0);

    // Released and unknown handles are reported, never used.
    EXPECT_EQ(VTAPI_ReleaseHandle(h), VTAPI_SUCCESS);
    EXPECT_LT(VTAPI_SetOutputBuffer(h, 0), 0);
    EXPECT_LT(VTAPI_ReleaseHandle(h), 0);
    EXPECT_LT(VTAPI_SetOutputBuffer(nullptr, 0), 0);
    EXPECT_NE(message(h).find("invalid handle"), std::string::npos);
    EXPECT_NE(message(nullptr).find("invalid handle"), std::string::npos);
}

TEST_F(Vtapi, InitAndExitPair)
{
    // A failed Init must not count. Together with SetUp there are two good ones; if this one
    // counted as well, the second Exit below would not be the last and the handle would still
    // work.
    EXPECT_LT(VTAPI_Init("/no/such/directory"), 0);
    // Made under the Init of SetUp, so it shows whether the inner pair disturbs handles that
    // already exist.
    VTAPI_HANDLE first = VTAPI_CreateHandle();
    ASSERT_EQ(VTAPI_Init("/usr/local/lib"), VTAPI_SUCCESS);
    // One Exit of two Inits leaves the library and its handles working.
    EXPECT_EQ(VTAPI_Exit(), VTAPI_SUCCESS);
    EXPECT_EQ(VTAPI_SetOutputBuffer(first, 0), VTAPI_SUCCESS);
    // The last one releases them.
    EXPECT_EQ(VTAPI_Exit(), VTAPI_SUCCESS);
    EXPECT_LT(VTAPI_SetOutputBuffer(first, 0), 0);
    EXPECT_EQ(VTAPI_CreateHandle(), nullptr);
    EXPECT_EQ(message(nullptr), "VTAPI_CreateHandle: call VTAPI_Init first");
    EXPECT_LT(VTAPI_Exit(), 0);
    ASSERT_EQ(VTAPI_Init("/usr/local/lib"), VTAPI_SUCCESS); // for TearDown
}

TEST_F(Vtapi, ChunksHaveTheAskedSizeAndTheMaskFilters)
{
    VTAPI_HANDLE h = open();
    ASSERT_EQ(VTAPI_SetOutputBuffer(h, 3200), VTAPI_SUCCESS);
    // Replaces the mask that open has set, so start, word and sentence events must no longer
    // arrive.
    ASSERT_EQ(VTAPI_SetEvent(h, Recorder::callback, AUDIO_EVENT_BUFFER | AUDIO_EVENT_BUFFER_END),
              VTAPI_SUCCESS);
    const Log log = speak(h, "Hola mundo, esto es una prueba.");
    std::vector<int32_t> sizes;
    for (const Event &e : log.events) {
        ASSERT_TRUE(e.type == AUDIO_EVENT_BUFFER || e.type == AUDIO_EVENT_BUFFER_END) << e.type;
        if (e.type == AUDIO_EVENT_BUFFER)
            sizes.push_back(e.record.nBufferSize);
    }
    ASSERT_GE(sizes.size(), 2u);
    // Every chunk but the last must be full: 3200 bytes are 1600 samples, a tenth of a second.
    // Writing i + 1 < size avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < sizes.size(); i++)
        EXPECT_EQ(sizes[i], 3200);
    EXPECT_LE(sizes.back(), 3200);
}

TEST_F(Vtapi, ASecondSynthesisOnABusyHandleIsNotSupported)
{
    VTAPI_HANDLE h = open();
    // Long enough for the first synthesis to be still running when the second is asked for.
    const std::string text = long_spanish_text(3000);
    ASSERT_EQ(VTAPI_SynthesizeAsync(h, text.c_str(), -1, TEXT_FORMAT_UTF8, -1), VTAPI_SUCCESS);
    EXPECT_EQ(VTAPI_SynthesizeAsync(h, "Hola", -1, TEXT_FORMAT_UTF8, -1),
              VTAPI_NOT_SUPPORTED_ERROR);
    EXPECT_EQ(message(h), "VTAPI_SynthesizeAsync: a synthesis is already running on this handle");
    // Another handle speaks meanwhile.
    VTAPI_HANDLE other = open("francisco");
    EXPECT_EQ(count_of(speak(other, "Buenos días."), AUDIO_EVENT_BUFFER_END), 1);

    // Events of this handle that arrived while the other one spoke are waiting in its own log.
    const Log first = Recorder::get().take(h);
    EXPECT_EQ(count_of(first, AUDIO_EVENT_BUFFER_END), 1);
    // Once the last event is in, the handle takes the next synthesis.
    EXPECT_EQ(count_of(speak(h, "Hola."), AUDIO_EVENT_BUFFER_END), 1);
}

TEST_F(Vtapi, ReleasingAHandleStopsItsSynthesis)
{
    VTAPI_HANDLE h = open();
    const std::string text = long_spanish_text(20000);
    ASSERT_EQ(VTAPI_SynthesizeAsync(h, text.c_str(), -1, TEXT_FORMAT_UTF8, -1), VTAPI_SUCCESS);
    EXPECT_EQ(VTAPI_ReleaseHandle(h), VTAPI_SUCCESS);
    // The release has joined the engine thread: the synthesis was cut short.
    const Log log = Recorder::get().peek(h);
    EXPECT_EQ(count_of(log, AUDIO_EVENT_BUFFER_END), 0);
}

TEST_F(Vtapi, TwentyThousandCharactersAreSpokenCompletely)
{
    VTAPI_HANDLE h = open();
    // 351 copies of the sentence and "Fin." make 20011 bytes and 3862 words. The bound below works
    // out as 20011 / 57 = 351, times 11 = 3861, so at most the closing word could go uncounted.
    const std::string text = long_spanish_text(20000);
    ASSERT_GE(text.size(), 20000u);
    const Log log = speak(h, text);
    EXPECT_EQ(count_of(log, AUDIO_EVENT_BUFFER_END), 1);
    EXPECT_EQ(count_of(log, AUDIO_EVENT_FAILURE), 0);
    const auto words = words_of(log, text);
    // Also guards the code below: with at least one word, last_word cannot stay null.
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.back(), "Fin");
    // Every repetition of the sentence is spoken: 11 words each.
    EXPECT_GE(words.size(), (text.size() / 57) * 11);
    const Event *last_word = nullptr;
    for (const Event &e : log.events)
        if (e.type == AUDIO_EVENT_WORD_BOUNDARY)
            last_word = &e;
    EXPECT_LT(last_word->record.nBufferSize, static_cast<int32_t>(log.audio.size() / 2));
}

// The two outputs treat an empty text differently: the asynchronous call succeeds with start and
// end events only, while the file call refuses it.
TEST_F(Vtapi, AnEmptyTextEndsWithoutAudio)
{
    VTAPI_HANDLE h = open();
    const Log log = speak(h, "");
    EXPECT_EQ(types_of(log),
              (std::vector<int32_t>{AUDIO_EVENT_START_INPUT_STREAM, AUDIO_EVENT_END_INPUT_STREAM,
                                    AUDIO_EVENT_BUFFER_END}));
    const std::string path = temp_path("empty.wav");
    ASSERT_EQ(VTAPI_SetOutputFile(h, path.c_str(), FORMAT_16PCM_WAV), VTAPI_SUCCESS);
    EXPECT_LT(VTAPI_TextToFile(h, "", -1, TEXT_FORMAT_UTF8), 0);
    EXPECT_EQ(message(h), "VTAPI_TextToFile: the text is empty");
    // Neither setting the output file nor the refused call may leave a file behind.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(Vtapi, TextToFileWritesACompleteWavAtTheSpeedAsked)
{
    VTAPI_HANDLE h = open("francisco");
    const std::string text = "Buenos días, esta es una prueba de velocidad.";
    struct Case {
        int32_t speed;
        uint32_t data_bytes = 0;
    };
    Case cases[] = {{-1}, {50}, {100}, {200}, {400}};
    // By reference, so that the sizes stored here are still there for the comparisons after the
    // loop.
    for (Case &c : cases) {
        SCOPED_TRACE(c.speed);
        const std::string path = temp_path(std::to_string(c.speed) + ".wav");
        ASSERT_GE(VTAPI_SetAttr(h, ATTR_SPEED, c.speed), 0);
        ASSERT_EQ(VTAPI_SetOutputFile(h, path.c_str(), FORMAT_16PCM_WAV), VTAPI_SUCCESS);
        ASSERT_EQ(VTAPI_TextToFile(h, text.c_str(), -1, TEXT_FORMAT_UTF8), VTAPI_SUCCESS)
            << message(h);
        const WavInfo w = read_wav(path);
        ASSERT_TRUE(w.valid);
        EXPECT_EQ(w.format, 1);
        EXPECT_EQ(w.channels, 1);
        EXPECT_EQ(w.rate, 16000u);
        EXPECT_EQ(w.bits, 16);
        EXPECT_EQ(w.data_bytes + 44, w.file_size);
        c.data_bytes = w.data_bytes;
        std::remove(path.c_str());
    }
    // -1 is the normal speed (espeak-ng varies a few samples from one run to the next).
    EXPECT_NEAR(cases[0].data_bytes, cases[2].data_bytes, cases[2].data_bytes / 50);
    // The bounds are looser than the exact ratios of 2 and 1/2. If speed 100 gave 96000 bytes,
    // speed 50 would have to exceed 144000 and speed 200 stay under 64000.
    EXPECT_GT(cases[1].data_bytes, cases[2].data_bytes * 3 / 2);
    EXPECT_LT(cases[3].data_bytes, cases[2].data_bytes * 2 / 3);
    // At the top speed the audio only has to be shorter again; no ratio is demanded.
    EXPECT_LT(cases[4].data_bytes, cases[3].data_bytes);
}

TEST_F(Vtapi, FileOutputRefusesWhatItCannotDo)
{
    VTAPI_HANDLE h = open();
    EXPECT_LT(VTAPI_TextToFile(h, "Hola", -1, TEXT_FORMAT_UTF8), 0); // no output file yet
    // 49 and 401 lie just outside the range whose ends, 50 and 400, are accepted in the test
    // above.
    EXPECT_LT(VTAPI_SetAttr(h, ATTR_SPEED, 49), 0);
    EXPECT_LT(VTAPI_SetAttr(h, ATTR_SPEED, 401), 0);
    // An unknown attribute gets a code of its own, unlike a bad value, for which any negative
    // result will do.
    EXPECT_EQ(VTAPI_SetAttr(h, 7, 100), VTAPI_NOT_SUPPORTED_ERROR);
    EXPECT_LT(VTAPI_SetOutputFile(h, temp_path("x.wav").c_str(), 4), 0);
    const std::string missing = testing::TempDir() + "no-such-dir/x.wav";
    EXPECT_LT(VTAPI_SetOutputFile(h, missing.c_str(), FORMAT_16PCM_WAV), 0);
    EXPECT_NE(message(h).find("no-such-dir"), std::string::npos);
    EXPECT_LT(VTAPI_SetOutputFile(h, "", FORMAT_16PCM_WAV), 0);
}

TEST_F(Vtapi, BusySwitchAnswersTheFirstTries)
{
    VTAPI_HANDLE h = nullptr;
    {
        // The variable is set only while open runs. The refusals come after the block, so the
        // switch has to be picked up during the calls in open.
        ScopedEnv busy("QUIREL_VTAPI_BUSY", "2");
        h = open();
    }
    EXPECT_EQ(VTAPI_SynthesizeAsync(h, "Hola", -1, TEXT_FORMAT_UTF8, -1),
              VTAPI_NOT_SUPPORTED_ERROR);
    EXPECT_EQ(VTAPI_SynthesizeAsync(h, "Hola", -1, TEXT_FORMAT_UTF8, -1),
              VTAPI_NOT_SUPPORTED_ERROR);
    // The third try, inside speak, is the first to be accepted; the two refused ones must add no
    // end event to the log.
    EXPECT_EQ(count_of(speak(h, "Hola"), AUDIO_EVENT_BUFFER_END), 1);
}

TEST_F(Vtapi, NoWordsSwitchKeepsTheAudio)
{
    VTAPI_HANDLE h = nullptr;
    {
        ScopedEnv no_words("QUIREL_VTAPI_NO_WORDS", "1");
        h = open();
    }
    const Log log = speak(h, "Hola mundo.");
    EXPECT_EQ(count_of(log, AUDIO_EVENT_WORD_BOUNDARY), 0);
    // A quarter of a second at 32000 bytes a second, enough to show that speech was produced
    // without word events.
    EXPECT_GT(log.audio.size(), 8000u);
    EXPECT_EQ(count_of(log, AUDIO_EVENT_BUFFER_END), 1);
}

TEST_F(Vtapi, FailSwitchStopsWithoutAnEnd)
{
    VTAPI_HANDLE h = nullptr;
    {
        ScopedEnv fail("QUIREL_VTAPI_FAIL", "1");
        h = open();
    }
    ASSERT_EQ(VTAPI_SynthesizeAsync(h, "Hola mundo.", -1, TEXT_FORMAT_UTF8, -1), VTAPI_SUCCESS);
    // Returns as soon as the failure event arrives, since the recorder counts that as an end.
    const Log log = Recorder::get().take(h);
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(types_of(log).back(), AUDIO_EVENT_FAILURE);
    EXPECT_LT(log.events.back().record.nError, 0);
    // The failure comes after some audio has gone out: exactly one chunk, and no end of stream.
    EXPECT_EQ(count_of(log, AUDIO_EVENT_BUFFER), 1);
    EXPECT_EQ(count_of(log, AUDIO_EVENT_END_INPUT_STREAM), 0);
    EXPECT_EQ(message(h), "synthesis failed (QUIREL_VTAPI_FAIL is set)");
    // Releasing joins the engine thread: nothing came after the failure.
    VTAPI_HANDLE gone = h;
    EXPECT_EQ(VTAPI_ReleaseHandle(h), VTAPI_SUCCESS);
    // take has already emptied the log, so anything found now would have come after the failure.
    // The released handle serves only as a key here.
    EXPECT_TRUE(Recorder::get().peek(gone).events.empty());

    // espeak-ng was left in a state where a normal synthesis works.
    VTAPI_HANDLE normal = open();
    EXPECT_EQ(count_of(speak(normal, "Hola."), AUDIO_EVENT_BUFFER_END), 1);
}

TEST_F(Vtapi, BlockingCallsAreRefusedInsideTheCallback)
{
    // Static because the hook is a plain function pointer, and a lambda that captured a local
    // could not be converted to one. It is cleared first in case the test runs more than once in a
    // process.
    static std::vector<int32_t> results;
    results.clear();
    // The hook runs on the engine's own thread. Releasing a handle joins that thread, so from in
    // here it would wait for itself; the call has to return an error instead.
    Recorder::get().on_event([](VTAPI_HANDLE h, int32_t type) {
        if (type == AUDIO_EVENT_BUFFER_END) {
            results.push_back(VTAPI_SynthesizeAsync(h, "otra", -1, TEXT_FORMAT_UTF8, -1));
            results.push_back(VTAPI_TextToFile(h, "otra", -1, TEXT_FORMAT_UTF8));
            results.push_back(VTAPI_ReleaseHandle(h));
        }
    });
    VTAPI_HANDLE h = open();
    speak(h, "Hola.");
    VTAPI_ReleaseHandle(h); // joins the engine thread, so `results` is complete
    // The recorder outlives this test, so a hook left in place would run in later ones. It is
    // removed only after the release, when no engine thread of this handle can call it.
    Recorder::get().on_event(nullptr);
    ASSERT_EQ(results.size(), 3u);
    for (int32_t r : results)
        EXPECT_LT(r, 0);
}

} // namespace
