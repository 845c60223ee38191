#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Orientacion.h"
#include "capture_output.h"
#include "herramienta.h"
#include "preparacion.h"
#include "proc.h"
#include "procesamiento.h"
#include "quirel_root.h"
#include "test_pages.h"

namespace {

std::string first_lines(const std::filesystem::path &gt, int n)
{
    std::ifstream in(gt);
    std::string line, out;
    for (int i = 0; i < n && std::getline(in, line); i++)
        out += line + "\n";
    return out;
}

// The piece as the block reader recognises it: scaled for its letter size, with a white border.
std::string recognise_piece(PIX *piece)
{
    float scale = 0;
    PixPtr prepared = pieza_para_ocr(piece, scale);
    return testpages::recognise(prepared.get(), tesseract::PSM_SINGLE_BLOCK);
}

// A photo prepared as mode 3, and the trace its preparation made.
struct PreparedPhoto {
    PaginaPreparada page;
    std::string trace;
};

PreparedPhoto prepare_photo(const std::filesystem::path &photo)
{
    Herramienta tool;
    Orientacion ori;
    CaptureOutput out;
    PaginaPreparada page = preparar_pagina(photo.c_str(), 3, "spa", 1, tool, ori);
    return {std::move(page), out.text()};
}

} // namespace

class PagePreparation : public testing::TestWithParam<std::tuple<std::string, int>>
{
protected:
    void SetUp() override
    {
        testroot::quirel_root();
        if (!testpages::have_tessdata())
            GTEST_SKIP() << "no Tesseract data";
        name = std::get<0>(GetParam());
        mode = std::get<1>(GetParam());
        photo = testpages::shared_pages() / (name + ".jpg");
        if (!std::filesystem::exists(photo))
            GTEST_SKIP() << "shared page photos not found";
    }
    std::string name;
    int mode = 2;
    std::filesystem::path photo;
};

// The photographed page comes out as text pieces in reading order, inside the prepared page.
TEST_P(PagePreparation, PhotoBecomesOrderedTextPieces)
{
    Procesamiento session;
    CaptureOutput out;
    session.init(photo.c_str(), mode, "spa", 1);
    const std::string trace = out.text();

    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        trace, m, std::regex(R"(Escalando imagen x[0-9.e-]+ \(w: (\d+), h: (\d+)\)\n)")));
    EXPECT_LE(std::stoi(m[1]), 2560);
    EXPECT_LE(std::stoi(m[2]), 3620);
    EXPECT_TRUE(std::stoi(m[1]) == 2560 || std::stoi(m[2]) == 3620);

    // Every block type that was not dropped is a text type.
    std::istringstream lines(trace);
    std::string line, last_type;
    std::vector<std::pair<int, bool>> types; // type, kept
    while (std::getline(lines, line)) {
        if (line.rfind("Tipo de bloque: ", 0) == 0)
            types.emplace_back(std::stoi(line.substr(16)), true);
        else if (line == "Bloque descartado!!" && !types.empty())
            types.back().second = false;
    }
    ASSERT_FALSE(types.empty());
    for (const auto &[type, kept] : types) {
        const bool text_type =
            type == 1 || type == 2 || type == 3 || type == 6 || type == 7 || type == 8;
        EXPECT_EQ(kept, text_type) << "block type " << type;
    }

    const PIXA *pieces = session.piezas();
    ASSERT_NE(pieces, nullptr);
    const l_int32 n = pixaGetCount(const_cast<PIXA *>(pieces));
    ASSERT_GT(n, 0);
    for (l_int32 i = 0; i < n; i++) {
        l_int32 x, y, w, h;
        pixaGetBoxGeometry(const_cast<PIXA *>(pieces), i, &x, &y, &w, &h);
        EXPECT_GE(x, 0);
        EXPECT_GE(y, 0);
        EXPECT_LE(x + w, session.anchoPagina()) << "piece " << i;
        EXPECT_LE(y + h, session.altoPagina()) << "piece " << i;
        PixPtr piece{pixaGetPix(const_cast<PIXA *>(pieces), i, L_CLONE)};
        // Mode 3 recognises grey pieces; mode 2 binary ones.
        EXPECT_EQ(pixGetDepth(piece.get()), mode == 3 ? 8 : 1);
    }

    // Reading order: the first piece with words in it holds words of the page's first lines.
    // Known losses of mode 2, where the page comes out turned and so does its order:
    // Tesseract's orientation detection is too unsure to turn the upside-down d04 and calls the
    // upright, strongly skewed d06 a page lying on its left side; in d05 the table's speckle and
    // the page's frame leave one picture block and no text.
    const std::set<std::string> turned = {"d04_dr036_2", "d05_dr074_2", "d06_dr100_2"};
    if (turned.count(name + "_" + std::to_string(mode)))
        return;
    const auto expected =
        testpages::words_of(first_lines(testpages::shared_pages() / (name + ".gt.txt"), 8));
    for (l_int32 i = 0; i < n; i++) {
        PixPtr piece{pixaGetPix(const_cast<PIXA *>(pieces), i, L_CLONE)};
        const auto recognised = testpages::words_of(recognise_piece(piece.get()));
        if (recognised.size() < 3)
            continue; // a page number, a rule, a lone heading word
        size_t found = 0;
        for (const auto &w : recognised)
            found += expected.count(w);
        EXPECT_GE(found, 2u) << "piece " << i << ": " << testing::PrintToString(recognised);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(SharedPhotos, PagePreparation,
                         testing::Combine(testing::ValuesIn(testpages::photo_names()),
                                          testing::Values(2, 3)),
                         [](const auto &param_info) {
                             return std::get<0>(param_info.param) + "_mode" +
                                    std::to_string(std::get<1>(param_info.param));
                         });

// A dim photo's pieces are read smaller than their letters ask (the scale averages its grain
// away); a well-lit photo's are read at their letters' own scale.
TEST(PagePreparationLight, DimPagesAreReadSmaller)
{
    testroot::quirel_root();
    if (!testpages::have_tessdata())
        GTEST_SKIP() << "no Tesseract data";
    struct Case {
        const char *name;
        bool dim;
    } const cases[] = {{"d05_dr074", true}, {"d01_mg007", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto photo = testpages::shared_pages() / (std::string(c.name) + ".jpg");
        if (!std::filesystem::exists(photo))
            GTEST_SKIP() << "shared page photos not found";
        const auto [page, trace] = prepare_photo(photo);
        EXPECT_EQ(trace.find(" tenue") != std::string::npos, c.dim);
        ASSERT_TRUE(page.piezas);
        if (c.dim)
            EXPECT_LT(page.escala, 0.8f);
        else
            EXPECT_EQ(page.escala, 1.0f);
    }
}

// A turn the orientation detector is unsure of is settled by reading a sample while the page is
// prepared on in the way the detector leans. Both photos lie upside down: d11's lean is right and
// its preparation stands; d27's detector leans upright, so the page is prepared again once the
// sample has been read. Either way the pieces come out upright.
TEST(PagePreparationTurn, DoubtfulTurnsComeOutUpright)
{
    testroot::quirel_root();
    if (!testpages::have_tessdata())
        GTEST_SKIP() << "no Tesseract data";
    struct Case {
        const char *name;
        bool again;
    } const cases[] = {{"d11_mg019", false}, {"d27_dr176", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto base = testpages::shared_pages().parent_path() / "pages-more" / c.name;
        const auto photo = base.string() + ".jpg";
        if (!std::filesystem::exists(photo))
            GTEST_SKIP() << "shared page photos not found";
        const auto [page, trace] = prepare_photo(photo);
        EXPECT_NE(trace.find(" dudosa\n"), std::string::npos) << trace;
        const size_t turn = trace.find("Giro: 180 grados\n");
        ASSERT_NE(turn, std::string::npos) << trace;
        EXPECT_LT(trace.find("Segunda opinion: 180 grados"), turn) << trace;
        EXPECT_EQ(trace.find("se prepara de nuevo") != std::string::npos, c.again) << trace;

        // Most words of the first pieces (a table's cells hold a few each) are the page's; read
        // upside down, hardly any would be.
        ASSERT_TRUE(page.piezas);
        std::ifstream gt(base.string() + ".gt.txt");
        const std::string truth{std::istreambuf_iterator<char>(gt), {}};
        const auto page_words = testpages::words_of(truth);
        size_t read = 0;
        size_t found = 0;
        const l_int32 n = pixaGetCount(page.piezas.get());
        for (l_int32 i = 0; i < n && read < 30; i++) {
            PixPtr piece{pixaGetPix(page.piezas.get(), i, L_CLONE)};
            for (const auto &w : testpages::words_of(recognise_piece(piece.get()))) {
                read++;
                found += page_words.count(w);
            }
        }
        ASSERT_GE(read, 10u);
        EXPECT_GE(found * 10, read * 6) << found << " of " << read;
    }
}

class BadInput : public testing::Test
{
protected:
    void SetUp() override
    {
        testroot::quirel_root();
        if (!testpages::have_tessdata())
            GTEST_SKIP() << "no Tesseract data";
        dir = testing::TempDir();
    }

    // The session is left with no pieces and takes the next page normally.
    void expect_no_pieces_then_recover(Procesamiento &session, const std::string &path)
    {
        CaptureOutput err(2);
        session.init(path.c_str(), 2, "spa", 1);
        const std::string errors = err.text();
        ASSERT_NE(session.piezas(), nullptr);
        EXPECT_EQ(pixaGetCount(const_cast<PIXA *>(session.piezas())), 0) << path;
        EXPECT_NE(errors.find("Error in Quirel: Error: pixs not made"), std::string::npos)
            << errors;
    }
    std::string dir;
};

TEST_F(BadInput, UnreadableFilesLeaveNoPieces)
{
    Procesamiento session;
    const std::string empty = dir + "empty.jpg";
    std::ofstream(empty).close();
    const std::string text = dir + "text.png";
    std::ofstream(text) << "not an image at all";
    const std::string truncated = dir + "truncated.png";
    {
        PixPtr page = testpages::text_block(3);
        const std::string full = dir + "full.png";
        pixWrite(full.c_str(), page.get(), IFF_PNG);
        std::ifstream in(full, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 60);
    }
    for (const std::string &path : {dir + "missing.jpg", empty, text, truncated})
        expect_no_pieces_then_recover(session, path);

    // A good page still reads after all of that.
    PixPtr page = testpages::text_block(4);
    const std::string good = dir + "good.png";
    pixWrite(good.c_str(), page.get(), IFF_PNG);
    session.init(good.c_str(), 0, "spa", 0);
    EXPECT_GT(pixaGetCount(const_cast<PIXA *>(session.piezas())), 0);
}

TEST_F(BadInput, TinyAndBlankPagesGiveNoPieces)
{
    Procesamiento session;
    PixPtr tiny{pixCreate(1, 1, 32)};
    pixSetAll(tiny.get());
    PixPtr blank{pixCreate(1944, 2592, 32)};
    pixSetAll(blank.get());
    for (auto &[name, pix] :
         {std::pair<const char *, PIX *>{"tiny.png", tiny.get()}, {"blank.png", blank.get()}}) {
        SCOPED_TRACE(name);
        const std::string path = dir + name;
        pixWrite(path.c_str(), pix, IFF_PNG);
        session.init(path.c_str(), 2, "spa", 1);
        ASSERT_NE(session.piezas(), nullptr);
        EXPECT_EQ(pixaGetCount(const_cast<PIXA *>(session.piezas())), 0);
    }
}

// The module lives in the user's interface program: a language without data raises, printing
// its line, and the same session reads on with a language that has data.
TEST(Procesamiento, MissingLanguageDataRaisesAndTheSessionGoesOn)
{
    testroot::quirel_root();
    if (!testpages::have_tessdata())
        GTEST_SKIP() << "no Tesseract data";
    CaptureOutput err(2);
    Procesamiento session;
    EXPECT_THROW(session.init("/nonexistent.jpg", 2, "xx_no_such_language", 1), std::runtime_error);
    EXPECT_NE(err.text().find("Could not initialize tesseract.\n"), std::string::npos);
    PixPtr page = testpages::text_block(3);
    const std::string path = testing::TempDir() + "missing_language_page.png";
    ASSERT_EQ(pixWrite(path.c_str(), page.get(), IFF_PNG), 0);
    session.init(path.c_str(), 0, "spa", 0);
    session.ocr(0);
    EXPECT_NE(session.getOCRoutput().find("ipsum"), std::string::npos) << session.getOCRoutput();
}

// A page prepared in mode 3 keeps its loaded language for its ocr; a magnifier call in another
// language between the two must neither take that engine nor leave it in the wrong language.
TEST(Procesamiento, MagnifierBetweenInitAndOcrLeavesThePageEngineAlone)
{
    testroot::quirel_root();
    if (!testpages::have_tessdata())
        GTEST_SKIP() << "no Tesseract data";
    PixPtr page = testpages::text_block(3);
    const std::string path = testing::TempDir() + "engine_kept_page.png";
    ASSERT_EQ(pixWrite(path.c_str(), page.get(), IFF_PNG), 0);
    Procesamiento session;
    session.init(path.c_str(), 3, "spa", 1);
    ASSERT_GT(pixaGetCount(const_cast<PIXA *>(session.piezas())), 0);
    std::unique_ptr<L_BMF, LeptDestroy<bmfDestroy>> bmf{bmfCreate(nullptr, 10)};
    PixPtr word{pixCreate(300, 120, 8)};
    pixSetAll(word.get());
    pixSetTextline(word.get(), bmf.get(), "ipsum", 0x0, 40, 80, nullptr, nullptr);
    const std::string word_path = testing::TempDir() + "engine_kept_word.png";
    ASSERT_EQ(pixWrite(word_path.c_str(), word.get(), IFF_PNG), 0);
    EXPECT_NE(session.ocr_magnificador(word_path, "eng").find("ipsum"), std::string::npos);
    session.ocr(0);
    EXPECT_NE(session.getOCRoutput().find("ipsum"), std::string::npos) << session.getOCRoutput();
    // The next page loads its language afresh.
    session.init(path.c_str(), 3, "spa", 1);
    session.ocr(0);
    EXPECT_NE(session.getOCRoutput().find("ipsum"), std::string::npos) << session.getOCRoutput();
}
