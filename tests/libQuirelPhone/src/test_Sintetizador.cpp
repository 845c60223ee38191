// The synthesizer against engine failures: a sentence is announced only with its own complete
// file, and a failure costs that sentence alone. Its own executable: the stand-in's failure
// switches count the syntheses of the whole process.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <allheaders.h>
#include <gtest/gtest.h>

#include "Sintetizador.h"
#include "capture_output.h"
#include "quirel_root.h"
#include "scoped_env.h"
#include "speech_files.h"

namespace fs = std::filesystem;

namespace {

// A file left by an earlier page under `name`.
void plant(const fs::path &name)
{
    std::ofstream(name) << "an earlier page's sentence";
}

// The synthesiser with its working folder under `root`, its start-up lines kept out of the test.
Sintetizador *started_synthesiser(const fs::path &root)
{
    fs::create_directories(root / "tmp/wav");
    CaptureOutput quiet;
    return Sintetizador::Instancia();
}

} // namespace

TEST(Sintetizador, FailedSentencesAreNotAnnouncedAndTheNextOnesAreSpoken)
{
    const fs::path root = testroot::quirel_root();
    Sintetizador *s = started_synthesiser(root);
    const fs::path wav = root / "var/quirel/wav";
    const fs::path utt = root / "tmp/wav";

    // Synthesis 2 fails after its first audio; call 4 of SynthesizeAsync is refused, which
    // shuts the engine down.
    ScopedEnv fail("QUIREL_VTAPI_FAIL_AT", "2");
    ScopedEnv refuse("QUIREL_VTAPI_REFUSE_AT", "4");
    struct Case {
        const char *name;
        bool spoken;
    };
    const Case cases[] = {{"000_000.wav", true},  {"000_001.wav", false}, {"000_002.wav", true},
                          {"001_000.wav", false}, {"001_001.wav", true},  {"001_002.wav", true}};
    std::string trace;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = std::string(c.name).substr(0, 7);
        plant(wav / c.name);
        plant(utt / (stem + ".utt"));
        CaptureOutput out;
        const std::string res = s->sintetizar("Hola mundo.", c.name);
        trace += out.text();
        EXPECT_EQ(res, c.spoken ? c.name : "");
        EXPECT_EQ(fs::exists(wav / c.name), c.spoken);
        EXPECT_EQ(fs::exists(utt / (stem + ".utt")), c.spoken);
        if (c.spoken) {
            EXPECT_GT(wav_seconds(wav / c.name), 0.5);
            EXPECT_FALSE(read_utt(utt / (stem + ".utt")).empty());
        }
    }
    // The refusal shut the engine down; the next sentence started it again, once.
    EXPECT_NE(trace.find("[Error] SynthesizeAsync"), std::string::npos) << trace;
    size_t starts = 0;
    for (size_t at = trace.find("libpath-> "); at != std::string::npos;
         at = trace.find("libpath-> ", at + 1))
        starts++;
    EXPECT_EQ(starts, 1u) << trace;
}

TEST(Sintetizador, AWavFileThatCannotBeWrittenCostsItsSentenceOnly)
{
    const fs::path root = testroot::quirel_root();
    Sintetizador *s = started_synthesiser(root);
    const fs::path wav = root / "var/quirel/wav";
    // A directory (not empty, so it stays) where the sentence's file should be made.
    fs::create_directories(wav / "002_000.wav/inside");
    CaptureOutput out;
    CaptureOutput err(2);
    EXPECT_EQ(s->sintetizar("Hola mundo.", "002_000.wav"), "");
    EXPECT_EQ(s->sintetizar("Hola mundo.", "002_001.wav"), "002_001.wav");
    const std::string trace = err.text();
    EXPECT_NE(
        trace.find("Could not open file " + (wav / "002_000.wav").string() + ": Is a directory\n"),
        std::string::npos)
        << trace;
    EXPECT_GT(wav_seconds(wav / "002_001.wav"), 0.5);
}

TEST(Sintetizador, ReadAlongFilesAreWrittenPastALinkPlantedAtTheirNames)
{
    const fs::path root = testroot::quirel_root();
    Sintetizador *s = started_synthesiser(root);
    const fs::path utt = root / "tmp/wav";
    const fs::path victim = root / "victim";
    std::ofstream(victim) << "someone else's file";
    fs::create_symlink(victim, utt / "003_000.box");
    fs::create_symlink(victim, utt / "page.png");

    // A box file left by an earlier page goes with its sentence's new synthesis.
    ASSERT_EQ(s->sintetizar("Hola mundo.", "003_000.wav"), "003_000.wav");
    EXPECT_FALSE(fs::exists(fs::symlink_status(utt / "003_000.box")));
    fs::create_symlink(victim, utt / "003_000.box");
    s->escribir_cajas("003_000.wav", "0 4 1 2 3 4\n5 5 6 7 8 9\n");
    EXPECT_FALSE(fs::is_symlink(utt / "003_000.box"));

    PIX *page = pixCreate(40, 30, 8);
    pixSetAllGray(page, 200);
    s->escribir_pagina(page);
    EXPECT_FALSE(fs::is_symlink(utt / "page.png"));
    PIX *back = pixRead((utt / "page.png").c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(pixGetWidth(back), 40);
    EXPECT_EQ(pixGetDepth(back), 8);
    pixDestroy(&back);
    pixDestroy(&page);
    // Another page's end: no image left to mismatch its boxes.
    s->escribir_pagina(nullptr);
    EXPECT_FALSE(fs::exists(fs::symlink_status(utt / "page.png")));

    std::string kept;
    std::getline(std::ifstream(victim), kept);
    EXPECT_EQ(kept, "someone else's file");
    std::ifstream box(utt / "003_000.box");
    const std::string lines{std::istreambuf_iterator<char>(box), {}};
    EXPECT_EQ(lines, "0 4 1 2 3 4\n5 5 6 7 8 9\n");
}
