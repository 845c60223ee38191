#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Sintetizador.h"
#include "capture_output.h"
#include "previa.h"
#include "preview_client.h"
#include "proc.h"
#include "quirel_root.h"
#include "support/lept_ptr.h"
#include "test_pages.h"
#include "tokenizer.h"

namespace fs = std::filesystem;

namespace {

// The synthesizer of this test process, with a preview client connected to it.
class Channel : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        testroot::quirel_root();
        Sintetizador::Instancia();
        client = new PreviewClient;
        ASSERT_TRUE(client->connect());
        while (Sintetizador::Instancia()->get_socket_previa() <= 0)
            std::this_thread::yield();
    }
    static void TearDownTestSuite()
    {
        delete client;
        client = nullptr;
    }
    void SetUp() override
    {
        client->drain(std::chrono::milliseconds(50));
        for (const char *dir : {"/var/quirel/wav", "/tmp/wav"})
            for (const auto &e : fs::directory_iterator(testroot::quirel_root() + dir))
                fs::remove(e.path());
    }

    static std::string wav_dir() { return testroot::quirel_root() + "/var/quirel/wav/"; }
    static std::string utt_dir() { return testroot::quirel_root() + "/tmp/wav/"; }

    static PreviewClient *client;
};

PreviewClient *Channel::client = nullptr;

hilo_data piece(control &con, int indice, const std::string &text, int previa = 1)
{
    hilo_data d;
    d.indice = indice;
    d.previa = previa;
    d.con = &con;
    d.ocr_output = text;
    return d;
}

} // namespace

// One recognised piece: sentences become numbered files announced in order, the carried
// remainder is spoken last, and the page text is the cleaned sentences.
TEST_F(Channel, OnePieceIsSpokenSentenceBySentence)
{
    control con;
    con.canal = &CanalPrevia::proceso();
    con.n_bloques = 1;
    CaptureOutput out;
    buffer(piece(con, 0, "Hola mun-\ndo. Que tal\nestas.\n\nOtro"));
    const std::string trace = out.text();

    EXPECT_EQ(client->drain(), "000_000.wav+0000_001.wav+0001_000.wav+0");
    EXPECT_EQ(con.final_ocr, "Hola mundo. Que tal estas.\n\nOtro");
    for (const char *stem : {"000_000", "000_001", "001_000"}) {
        EXPECT_TRUE(fs::exists(wav_dir() + stem + ".wav")) << stem;
        EXPECT_GT(fs::file_size(wav_dir() + stem + ".wav"), 44u + 8000u) << stem;
        EXPECT_TRUE(fs::exists(utt_dir() + stem + ".utt")) << stem;
    }
    EXPECT_NE(trace.find(" >>>> A SINTETIZAR: 000_000.wav\nHola mundo. \n"), std::string::npos);
    EXPECT_NE(trace.find(" >>>> A SINTETIZAR: 000_001.wav\nQue tal estas.\n\n"), std::string::npos);
    EXPECT_NE(trace.find(" >>>> A SINTETIZAR: 001_000.wav\n\nOtro\n"), std::string::npos);
    EXPECT_NE(trace.find("#C++# Siguiente paquete: 1 #C++#\n"), std::string::npos);
    EXPECT_EQ(trace.find("#C++# Todos los bloques procesados. #C++#\n"),
              trace.rfind("#C++# Todos los bloques procesados. #C++#\n"));
    EXPECT_EQ(con.nmctra_1, 1);
    EXPECT_EQ(con.nmctra_2, 0);
}

// Text without a sentence end is carried into the next piece, with nothing in between; pieces
// that arrive early wait for their predecessors; a piece given twice counts once.
TEST_F(Channel, TextOnlyConsumerKeepsPageOrderAndSaysNothing)
{
    control con;
    con.canal = &CanalPrevia::proceso();
    con.n_bloques = 3;
    CaptureOutput out;
    buffer_apuntes(piece(con, 0, "El gato", 0));
    buffer_apuntes(piece(con, 0, "ignorado", 0));
    buffer_apuntes(piece(con, 1, "come. Fin.", 0));
    buffer_apuntes(piece(con, 2, "Sin punto final", 0));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(con.final_ocr, "El gatocome. Fin.Sin punto final");
    EXPECT_EQ(con.siguiente_paquete, 3);
    EXPECT_EQ(client->drain(std::chrono::milliseconds(100)), "");
    EXPECT_TRUE(fs::is_empty(wav_dir()));

    control waiting;
    waiting.n_bloques = 2;
    buffer_apuntes(piece(waiting, 1, "segundo.", 0));
    EXPECT_EQ(waiting.final_ocr, "");
    EXPECT_EQ(waiting.siguiente_paquete, 0);
}

TEST_F(Channel, PageWithoutSentenceEndIsSpokenWhole)
{
    control con;
    con.canal = &CanalPrevia::proceso();
    con.n_bloques = 2;
    CaptureOutput out;
    buffer(piece(con, 0, "sin punto\n"));
    EXPECT_EQ(client->drain(std::chrono::milliseconds(100)), "");
    buffer(piece(con, 1, "ni final"));
    EXPECT_EQ(client->drain(), "000_000.wav+0");
    EXPECT_EQ(con.final_ocr, "sin punto ni final");
}

// Past 999 the announced name is cut to 11 characters, yet no sentence's word timings replace
// an earlier one's.
TEST_F(Channel, SentencesPast999KeepTheirOwnFiles)
{
    std::ofstream(utt_dir() + "000_100.utt") << "sentence 100\n";
    control con;
    con.canal = &CanalPrevia::proceso();
    con.n_bloques = 1;
    con.nmctra_2 = 999;
    CaptureOutput out;
    buffer(piece(con, 0, "Uno dos tres. Cuatro cinco seis."));
    EXPECT_EQ(client->drain(), "000_999.wav+0000_1000.wa+0");
    EXPECT_GT(fs::file_size(wav_dir() + "000_999.wav"), 44u + 8000u);
    EXPECT_GT(fs::file_size(wav_dir() + "000_1000.wa"), 44u + 8000u);
    for (const char *stem : {"000_999", "000_1000"})
        EXPECT_GT(fs::file_size(utt_dir() + stem + ".utt"), 0u) << stem;
    std::ifstream earlier(utt_dir() + "000_100.utt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "sentence 100\n");
}

// A piece that cannot be scaled and bordered is never recognised (there is no engine here);
// the pieces after it are read in order.
TEST_F(Channel, APieceThatCannotBePreparedIsSkipped)
{
    control con;
    con.canal = &CanalPrevia::proceso();
    con.n_bloques = 2;
    hilo_data broken = piece(con, 0, "stale text");
    CaptureOutput out;
    hilo(&broken);
    EXPECT_NE(out.text().find("No se pudo preparar el bloque 0 para el OCR: se salta\n"),
              std::string::npos)
        << out.text();
    EXPECT_EQ(con.cont, 1);
    buffer(piece(con, 1, "Hola mundo."));
    EXPECT_EQ(client->drain(), "000_000.wav+0");
    EXPECT_EQ(con.final_ocr, "Hola mundo.");
}

TEST_F(Channel, EmptyPageEndsWithTheEndMessageOnlyWhenSpeaking)
{
    PixaPtr none{pixaCreate(0)};
    CaptureOutput out;
    retorno silent = procesarPool(none.get(), 0, "spa", 30000, CanalPrevia::proceso());
    EXPECT_EQ(silent.salida_f, "");
    EXPECT_EQ(client->drain(std::chrono::milliseconds(200)), "");
    retorno spoken = procesarPool(none.get(), 1, "spa", 30000, CanalPrevia::proceso());
    EXPECT_EQ(spoken.salida_f, "");
    EXPECT_EQ(client->drain(), "FINNNNNNNNNN!");
    const std::string trace = out.text();
    EXPECT_NE(trace.find("\nCuenta: 0\nIdioma del ocr: spa\n"), std::string::npos);
}

TEST(Proc, LetterSizeChoosesTheScale)
{
    struct Case {
        float media, resize;
    };
    const Case cases[] = {{40, 0.6f},    {26, 0.6f}, {25.9f, 0.7f}, {20, 0.7f},
                          {19.9f, 0.8f}, {17, 0.8f}, {16.9f, 0.9f}, {0, 0.9f}};
    for (const Case &c : cases)
        EXPECT_EQ(escala_para_letra(c.media), c.resize) << c.media;
}

// A grey piece is scaled for its letters' size whether its print is black or, as on a dim page,
// a light grey that never reaches mid-grey.
TEST(Proc, FaintGreyPrintIsMeasuredLikeBlackPrint)
{
    PixPtr block = testpages::text_block(3);
    PixPtr black{pixScale(block.get(), 2.0f, 2.0f)};
    ASSERT_TRUE(black);
    PixPtr faint{pixInvert(nullptr, black.get())};
    pixMultConstantGray(faint.get(), 85.0f / 255.0f); // ink at 170 on white paper
    pixInvert(faint.get(), faint.get());
    float black_scale = 0, faint_scale = 0;
    CaptureOutput out;
    ASSERT_TRUE(pieza_para_ocr(black.get(), black_scale));
    ASSERT_TRUE(pieza_para_ocr(faint.get(), faint_scale));
    EXPECT_LT(black_scale, 0.9f);
    EXPECT_EQ(faint_scale, black_scale);
}

// A piece is recognised at the resolution it is prepared for, whatever the photo carried (a phone
// photo has none): the engine's fallback of 70 dpi would shrink a dim page's local threshold
// window to a letter or two.
TEST(Proc, APieceIsRecognisedAtItsOwnResolution)
{
    if (!testpages::have_tessdata())
        GTEST_SKIP() << "no Tesseract data";
    auto api = testpages::engine();
    ASSERT_TRUE(api);
    PixPtr block = testpages::text_block(2);
    pixSetResolution(block.get(), 0, 0);
    control con;
    con.n_bloques = 1;
    hilo_data data;
    data.con = &con;
    data.api = api.get();
    data.bloque = block.get();
    pthread_mutex_init(&mutexBuffer, nullptr);
    {
        CaptureOutput quiet;
        hilo(&data);
    }
    pthread_mutex_destroy(&mutexBuffer);
    EXPECT_EQ(api->GetSourceYResolution(), kResolucionPieza);
    EXPECT_NE(con.final_ocr.find("Lorem"), std::string::npos) << con.final_ocr;
}

// A table row's last cell ends a sentence, however its text ends.
TEST(Proc, ARowsLastCellEndsASentence)
{
    struct Case {
        const char *text, *ended;
    } const cases[] = {
        {"planificación\n", "planificación.\n"},
        {"pstree(1)  \n\n", "pstree(1).\n"},
        {"lo que hacen.\n", "lo que hacen.\n"},
        {"¿y?\n", "¿y?\n"},
        {"", ""},
        {" \n", ""},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        terminar_frase(text);
        EXPECT_EQ(text, c.ended) << c.text;
        // Spoken as a sentence of its own.
        const SentenceList sentences = tokenizer_regex(tokenizer_split(text));
        if (!text.empty()) {
            ASSERT_EQ(sentences.size(), 1u) << text;
            EXPECT_NE(sentences[0].second, -1) << text;
        }
    }
}

TEST(Proc, LetterSizeCountsOnlyLetterLikeComponents)
{
    PixPtr pix{pixCreate(400, 100, 1)};
    // Small marks and a wide rule: nothing letter-like.
    pixRasterop(pix.get(), 10, 10, 8, 10, PIX_SET, nullptr, 0, 0);
    pixRasterop(pix.get(), 50, 10, 60, 20, PIX_SET, nullptr, 0, 0);
    float media = -1, min = -1;
    sizeFont(pix.get(), media, min);
    EXPECT_EQ(media, 0);
    EXPECT_EQ(min, 0);

    // Letters of heights 12, 18 and 30.
    pixRasterop(pix.get(), 150, 10, 8, 12, PIX_SET, nullptr, 0, 0);
    pixRasterop(pix.get(), 200, 10, 8, 18, PIX_SET, nullptr, 0, 0);
    pixRasterop(pix.get(), 250, 10, 14, 30, PIX_SET, nullptr, 0, 0);
    sizeFont(pix.get(), media, min);
    EXPECT_EQ(media, 18);
    EXPECT_EQ(min, 12);
}
