#include "herramienta.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include <allheaders.h>
#include <tesseract/pageiterator.h>

#include "support/lept_ptr.h"
#include "support/trace.h"

namespace {

void add_piece(PIXA *pixa, PIX *pix, l_int32 x, l_int32 y, l_int32 w, l_int32 h)
{
    BoxPtr box{boxCreate(x, y, w, h)};
    pixaAddPix(pixa, pix, L_COPY);
    pixaAddBox(pixa, box.get(), L_COPY);
}

// Cuts a large block into strips of three text lines each; the last strip takes what remains.
void add_strips(PIXA *pixa, PIX *block, l_int32 left, l_int32 top, l_int32 right)
{
    const l_int32 wide = pixGetWidth(block);
    l_int32 y = 0;

    PIX *text = nullptr;
    l_int32 htfound = 0;
    PixPtr halftone{pixGenHalftoneMask(block, &text, &htfound, 0)};
    PixPtr pixtext{text};
    PixPtr lines;
    if (pixtext) {
        PIX *vws = nullptr;
        l_int32 tlfound = 0;
        lines.reset(pixGenTextlineMask(pixtext.get(), &vws, &tlfound, nullptr));
        pixDestroy(&vws);
    }
    PixPtr bands;
    if (lines)
        bands.reset(pixDilateBrick(nullptr, lines.get(), 1000, 1));
    BoxaPtr boxes;
    if (bands)
        boxes.reset(pixConnComp(bands.get(), nullptr, 4));
    const l_int32 n = boxes ? boxaGetCount(boxes.get()) : 0;
    trace_out("Componentes conectados: %d\n", n);
    trace_out("modulo de 3 %d\n", n % 3);

    auto emit = [&](l_int32 band) {
        l_int32 bx = 0, by = 0, bw = 0, bh = 0;
        boxaGetBoxGeometry(boxes.get(), band - 1, &bx, &by, &bw, &bh);
        const l_int32 h = by + bh - y;
        BoxPtr rect{boxCreate(0, y, wide, h)};
        PixPtr strip{pixClipRectangle(block, rect.get(), nullptr)};
        if (strip)
            add_piece(pixa, strip.get(), left, top + y, right - left, h);
        return by + bh;
    };

    for (l_int32 b = 1; b <= n; b++) {
        if (b % 3 != 0)
            continue;
        trace_out("Cantidad encontrada: %d\n", b);
        y = emit(b);
        trace_out("Encontre %dde: %d\n", b, n);
    }
    if (n % 3 != 0) {
        trace_out("Resto\n");
        emit(n);
    }
}

// How far beyond its box a block's cut line may reach, as a share of the page's width: more than
// a line of body text at the working size.
constexpr double kBlockMargin = 0.02;
// How far above or below the block's own print accents, dots and the like are gathered, as a
// share of the page's width.
constexpr double kMarkReach = 0.005;
// Marks (dots, accents, commas) are no larger than this share of the page's width each way.
constexpr double kMarkSize = 0.006;
// The widest gap between words of one line, as a share of the page's width, each way: body text's
// word spaces (about 0.003 to 0.005 of the width) are bridged, a column gap (0.02 or more) is not.
constexpr double kWordSpace = 0.006;
// The largest print, as a share of the page's width, that is taken for letters or words.
constexpr double kMaxGrowWidth = 0.15;
constexpr double kMaxGrowHeight = 0.04;
// A line is followed across word spaces from letter to letter: print at least this tall, as a
// share of the page's width, midway between a full stop (about 0.0025) and the small letters of
// a footnote (about 0.0045; body text's are 0.006). Dots, commas and a dim page's grain are
// smaller: across a line's length, grain would carry it over empty paper.
constexpr double kMinLetterHeight = 0.0033;

// The part of the 1 bpp `print` as tall as a letter, on a page `page_width` wide.
PixPtr letter_tall(PIX *print, l_int32 page_width)
{
    l_int32 changed = 0;
    return PixPtr{pixSelectBySize(print, 0, static_cast<l_int32>(kMinLetterHeight * page_width), 8,
                                  L_SELECT_HEIGHT, L_SELECT_IF_GTE, &changed)};
}

// The part of the 1 bpp `print` of letter or word size (not rules, frames or pictures), on a page
// `page_width` wide.
PixPtr word_sized(PIX *print, l_int32 page_width)
{
    l_int32 changed = 0;
    return PixPtr{pixSelectBySize(print, static_cast<l_int32>(kMaxGrowWidth * page_width),
                                  static_cast<l_int32>(kMaxGrowHeight * page_width), 8,
                                  L_SELECT_IF_BOTH, L_SELECT_IF_LTE, &changed)};
}

} // namespace

PIX *Herramienta::margenBloque(PIX *pagina, PIX *bloque, BOX *caja, PIX *tomado, bool a_lo_ancho)
{
    if (pagina == nullptr || bloque == nullptr || caja == nullptr || pixGetDepth(pagina) != 1 ||
        pixGetDepth(bloque) != 1)
        return nullptr;
    l_int32 bx, by, bw, bh;
    boxGetGeometry(caja, &bx, &by, &bw, &bh);
    const l_int32 pw = pixGetWidth(pagina);
    const l_int32 ph = pixGetHeight(pagina);
    const auto margin = static_cast<l_int32>(kBlockMargin * pw);
    // Across, the whole width: a line the layout analysis split between two blocks (at a word
    // space it took for a column gap) comes whole with the first one read.
    const l_int32 x0 = a_lo_ancho ? 0 : std::max(0, bx - margin);
    const l_int32 y0 = std::max(0, by - margin);
    const l_int32 x1 = a_lo_ancho ? pw : std::min(pw, bx + bw + margin);
    const l_int32 y1 = std::min(ph, by + bh + margin);
    if (x1 <= x0 || y1 <= y0)
        return nullptr;
    BoxPtr grown{boxCreate(x0, y0, x1 - x0, y1 - y0)};
    PixPtr around{pixClipRectangle(pagina, grown.get(), nullptr)};
    PixPtr seed{around ? pixCreateTemplate(around.get()) : nullptr};
    if (!seed)
        return nullptr;
    pixRasterop(seed.get(), bx - x0, by - y0, pixGetWidth(bloque), pixGetHeight(bloque), PIX_SRC,
                bloque, 0, 0);
    // Rules and frames would carry the growth into the neighbouring blocks: only print of
    // letter or word size grows.
    PixPtr small = word_sized(around.get(), pw);
    // Print an earlier piece holds stays there: a line that two blocks' outlines share is read
    // once.
    PixPtr free_print{pixCopy(nullptr, around.get())};
    if (!small || !free_print)
        return nullptr;
    if (tomado != nullptr)
        pixRasterop(free_print.get(), 0, 0, x1 - x0, y1 - y0, PIX_DST & PIX_NOT(PIX_SRC), tomado,
                    x0, y0);
    pixAnd(small.get(), small.get(), free_print.get());
    // The block's own print grown into the whole letters it belongs to, then the marks just
    // above or below them (dots, accents) gathered too: lines the outline cuts come back whole,
    // neighbours do not come in.
    PixPtr start{pixAnd(nullptr, seed.get(), small.get())};
    PixPtr letters{start ? pixSeedfillBinary(nullptr, start.get(), small.get(), 8) : nullptr};
    // The layout's outline of a block can leave out the start or end of one of its lines (a
    // list item's second line under its bullet): the words beside the block's own print on the
    // same line come in too, across a word space but not a column gap. (A composite brick: a
    // fraction of a plain one's time, within a pixel of its reach.)
    const l_int32 word_space = 2 * static_cast<l_int32>(kWordSpace * pw) + 1;
    PixPtr tall = letter_tall(small.get(), pw);
    PixPtr spaced{letters && tall ? pixDilateCompBrick(nullptr, tall.get(), word_space, 1)
                                  : nullptr};
    if (spaced)
        pixOr(spaced.get(), spaced.get(), letters.get());
    PixPtr line{spaced ? pixSeedfillBinary(nullptr, letters.get(), spaced.get(), 8) : nullptr};
    if (line) {
        pixAnd(line.get(), line.get(), small.get());
        letters = std::move(line);
    }
    const l_int32 reach = 2 * static_cast<l_int32>(kMarkReach * pw) + 1;
    const auto mark = static_cast<l_int32>(kMarkSize * pw);
    l_int32 changed = 0;
    PixPtr marks{
        pixSelectBySize(small.get(), mark, mark, 8, L_SELECT_IF_BOTH, L_SELECT_IF_LTE, &changed)};
    PixPtr near{letters ? pixDilateBrick(nullptr, letters.get(), 1, reach) : nullptr};
    if (!near || !marks)
        return nullptr;
    pixAnd(near.get(), near.get(), marks.get());
    PixPtr whole{pixSeedfillBinary(nullptr, near.get(), marks.get(), 8)};
    if (!whole)
        return nullptr;
    pixOr(whole.get(), whole.get(), letters.get());
    pixRasterop(seed.get(), 0, 0, x1 - x0, y1 - y0, PIX_SRC & PIX_DST, free_print.get(), 0, 0);
    pixOr(whole.get(), whole.get(), seed.get());
    if (tomado != nullptr)
        pixRasterop(tomado, x0, y0, x1 - x0, y1 - y0, PIX_SRC | PIX_DST, whole.get(), 0, 0);
    // Only as much of the grown box as the print needs.
    BOX *used = nullptr;
    pixClipToForeground(whole.get(), nullptr, &used);
    BoxPtr fit{used};
    l_int32 fx = bx - x0, fy = by - y0, fw = bw, fh = bh;
    if (fit)
        boxGetGeometry(fit.get(), &fx, &fy, &fw, &fh);
    // Keep the block's own box inside the piece, so its place on the page does not move.
    const l_int32 nx0 = std::min(fx, bx - x0);
    const l_int32 ny0 = std::min(fy, by - y0);
    const l_int32 nx1 = std::max(fx + fw, bx - x0 + bw);
    const l_int32 ny1 = std::max(fy + fh, by - y0 + bh);
    BoxPtr keep{boxCreate(nx0, ny0, nx1 - nx0, ny1 - ny0)};
    PixPtr piece{pixClipRectangle(whole.get(), keep.get(), nullptr)};
    if (!piece)
        return nullptr;
    boxSetGeometry(caja, x0 + nx0, y0 + ny0, pixGetWidth(piece.get()), pixGetHeight(piece.get()));
    return piece.release();
}

Herramienta::Herramienta() : limMin(10)
{
    trace_out("Iniciando Herramienta\n");
}

Herramienta::Herramienta(const Herramienta &) : limMin(10)
{}

Herramienta::~Herramienta() = default;

PIX *Herramienta::resize(PIX *pixs)
{
    const auto scalew =
        static_cast<float>(MAX_w / static_cast<double>(static_cast<unsigned>(pixGetWidth(pixs))));
    const auto scaleh =
        static_cast<float>(MAX_h / static_cast<double>(static_cast<unsigned>(pixGetHeight(pixs))));
    const float scaleMin = scalew < scaleh ? scalew : scaleh;
    PIX *pixd = pixScale(pixs, scaleMin, scaleMin);
    if (pixd != nullptr) {
        sizeW = pixGetWidth(pixd);
        sizeH = pixGetHeight(pixd);
    }
    // One line, written once the new size is known.
    std::ostringstream line;
    line << "Escalando imagen x" << scaleMin << " (w: " << sizeW << ", h: " << sizeH << ")\n";
    trace_out("%s", line.str().c_str());
    return pixd;
}

bool es_bloque_de_texto(tesseract::PolyBlockType type, bool con_tablas)
{
    switch (type) {
    case tesseract::PT_FLOWING_TEXT:
    case tesseract::PT_HEADING_TEXT:
    case tesseract::PT_PULLOUT_TEXT:
    case tesseract::PT_VERTICAL_TEXT:
    case tesseract::PT_CAPTION_TEXT:
        return true;
    case tesseract::PT_TABLE:
        return con_tablas;
    default:
        return false;
    }
}

namespace {

// A ruled table of the page, read as one piece (or strips of it) where its first block comes:
// the layout analysis cuts a table into blocks by columns, so that its rows would be read a
// column at a time, far apart.
struct Table {
    BoxPtr box;
    PixPtr print; // the page's print inside the box
    bool read = false;
};

// Whether `box` holds the middle of the block from `left`, `top` to `right`, `bottom`.
bool holds_middle(BOX *box, int left, int top, int right, int bottom)
{
    l_int32 inside = 0;
    boxContainsPt(box, static_cast<float>((left + right) / 2),
                  static_cast<float>((top + bottom) / 2), &inside);
    return inside != 0;
}

// The index of the first of `boxes` (may be null) that holds the block's middle, or -1.
l_int32 box_holding(BOXA *boxes, int left, int top, int right, int bottom)
{
    const l_int32 n = boxes != nullptr ? boxaGetCount(boxes) : 0;
    for (l_int32 i = 0; i < n; i++) {
        BoxPtr box{boxaGetBox(boxes, i, L_CLONE)};
        if (holds_middle(box.get(), left, top, right, bottom))
            return i;
    }
    return -1;
}

// The tables of `tablas` whose text blocks the layout analysis gives in an order true to no
// reading of a table: back to a column after it had gone on to another one (the first rows of
// each column, then the next rows of each). Where its blocks read a table column after column,
// that order stays.
BoxaPtr tables_read_out_of_order(tesseract::PageIterator *it, tesseract::PageIteratorLevel level,
                                 BOXA *tablas)
{
    BoxaPtr out{boxaCreate(0)};
    const l_int32 n = tablas != nullptr ? boxaGetCount(tablas) : 0;
    if (it == nullptr || n == 0)
        return out;
    std::vector<std::vector<std::pair<int, int>>> spans(static_cast<size_t>(n));
    it->Begin();
    do {
        if (!es_bloque_de_texto(it->BlockType(), true))
            continue;
        int left = 0, top = 0, right = 0, bottom = 0;
        it->BoundingBox(level, &left, &top, &right, &bottom);
        const l_int32 i = box_holding(tablas, left, top, right, bottom);
        if (i >= 0)
            spans[static_cast<size_t>(i)].emplace_back(left, right);
    } while (it->Next(level));
    it->Begin();
    for (l_int32 i = 0; i < n; i++) {
        if (vuelve_a_una_columna(spans[static_cast<size_t>(i)]))
            boxaAddBox(out.get(), boxaGetBox(tablas, i, L_CLONE), L_INSERT);
    }
    return out;
}

std::vector<Table> tables_in(PIX *pagina, BOXA *tablas, PIX *taken)
{
    std::vector<Table> out;
    const l_int32 n = tablas != nullptr && pagina != nullptr ? boxaGetCount(tablas) : 0;
    for (l_int32 i = 0; i < n; i++) {
        Table t;
        t.box.reset(boxaGetBox(tablas, i, L_COPY));
        BOX *inside = nullptr;
        t.print.reset(t.box ? pixClipRectangle(pagina, t.box.get(), &inside) : nullptr);
        BoxPtr clipped{inside};
        if (!t.print || !clipped)
            continue;
        t.box = std::move(clipped);
        l_int32 x, y, w, h;
        boxGetGeometry(t.box.get(), &x, &y, &w, &h);
        // Its print is the table's alone: blocks around it do not grow into it.
        pixRasterop(taken, x, y, w, h, PIX_SRC | PIX_DST, t.print.get(), 0, 0);
        out.push_back(std::move(t));
    }
    return out;
}

// Lines no block holds: the layout analysis now and then leaves a block's last lines out of every
// block (the end of a framed note, just above its closing rule). They are the print, of letter and
// word size, that no piece took; lines closer than a line's height come together as one piece.
// A stray letter alone is not a line: at least this share of the page's width.
constexpr double kLeftOutLine = 0.05;
// A gap between columns, as a share of the page's width: wider than any word space.
constexpr double kColumnGap = 0.02;
// A letter, or a few run together, is at most this many times as wide as tall.
constexpr float kLetterWide = 6.0f;

// The part of the 1 bpp `small` (print already no larger than a word) shaped like letters: as
// tall as the smallest letters and not many times wider than tall.
PixPtr letters_among(PIX *small, l_int32 page_width)
{
    PixPtr tall = letter_tall(small, page_width);
    l_int32 changed = 0;
    return PixPtr{
        tall ? pixSelectByWidthHeightRatio(tall.get(), kLetterWide, 8, L_SELECT_IF_LTE, &changed)
             : nullptr};
}

// The part of the 1 bpp `print` shaped like letters: no larger than a word, as tall as the
// smallest letters, and not many times wider than tall.
PixPtr letter_shaped(PIX *print, l_int32 page_width)
{
    PixPtr sized = word_sized(print, page_width);
    return sized ? letters_among(sized.get(), page_width) : nullptr;
}

// Each left-out piece goes where it lies: after the last piece above it in its column or to its
// left on its line (a page number after the running title), or before the first one below it,
// or last.
void insert_in_order(PIXA *pixa, PIX *piece, BOX *box)
{
    l_int32 x, y, w, h;
    boxGetGeometry(box, &x, &y, &w, &h);
    const l_int32 middle = y + h / 2;
    const l_int32 n = pixaGetCount(pixa);
    l_int32 after = -1, before = -1;
    for (l_int32 i = 0; i < n; i++) {
        l_int32 px, py, pw, ph;
        if (pixaGetBoxGeometry(pixa, i, &px, &py, &pw, &ph) != 0)
            continue;
        const bool column = px < x + w && x < px + pw;
        const bool line = py < y + h && y < py + ph;
        if ((column && py + ph <= middle) || (line && px + pw <= x))
            after = i;
        else if (column && before < 0 && py >= middle)
            before = i;
    }
    const l_int32 at = after >= 0 ? after + 1 : (before >= 0 ? before : n);
    if (at >= n) {
        pixaAddPix(pixa, piece, L_COPY);
        pixaAddBox(pixa, box, L_COPY);
    } else {
        pixaInsertPix(pixa, at, pixCopy(nullptr, piece), boxCopy(box));
    }
}

void add_left_out(PIXA *pixa, PIX *pagina, PIX *taken, PIX *pictures)
{
    const l_int32 pw = pixGetWidth(pagina);
    // A letter part of which a piece took was read with it.
    PixPtr seed{pixAnd(nullptr, pagina, taken)};
    PixPtr read{seed ? pixSeedfillBinary(nullptr, seed.get(), pagina, 8) : nullptr};
    PixPtr free_print{read ? pixSubtract(nullptr, pagina, read.get()) : nullptr};
    if (free_print)
        pixSubtract(free_print.get(), free_print.get(), pictures);
    PixPtr small = free_print ? word_sized(free_print.get(), pw) : nullptr;
    // Left-over bits of rules are long and thin; letters, or a few run together, are not.
    PixPtr letters = small ? letters_among(small.get(), pw) : nullptr;
    if (!letters)
        return;
    // Lines come whole across any gap narrower than a column gap, and lines closer than a line's
    // height come together.
    const l_int32 column_gap = static_cast<l_int32>(kColumnGap * pw);
    const l_int32 reach = static_cast<l_int32>(kMarkReach * pw);
    PixPtr joined{pixCloseSafeBrick(nullptr, letters.get(), column_gap, 2 * reach + 1)};
    BoxaPtr components{joined ? pixConnComp(joined.get(), nullptr, 8) : nullptr};
    // From the top down, so that each goes after the ones above it.
    BoxaPtr found{components ? boxaSort(components.get(), L_SORT_BY_Y, L_SORT_INCREASING, nullptr)
                             : nullptr};
    const l_int32 n = found ? boxaGetCount(found.get()) : 0;
    for (l_int32 i = 0; i < n; i++) {
        l_int32 x, y, w, h;
        boxaGetBoxGeometry(found.get(), i, &x, &y, &w, &h);
        if (w < kLeftOutLine * pw)
            continue;
        // The piece's own letters, with the dots, accents and commas just above and below them.
        y = std::max(0, y - reach);
        h = std::min(pixGetHeight(pagina) - y, h + 2 * reach);
        BoxPtr box{boxCreate(x, y, w, h)};
        PixPtr piece{pixClipRectangle(small.get(), box.get(), nullptr)};
        if (!piece)
            continue;
        trace_out("Lineas sin bloque: x=%d y=%d w=%d h=%d\n", x, y, w, h);
        pixRasterop(taken, x, y, w, h, PIX_SRC | PIX_DST, piece.get(), 0, 0);
        pixRasterop(small.get(), x, y, w, h, PIX_DST & PIX_NOT(PIX_SRC), piece.get(), 0, 0);
        insert_in_order(pixa, piece.get(), box.get());
    }
}

// Runs of `counts` (ink per row or per column) of ink, as [start, end) pairs, parted by at least
// `gap` empty ones.
std::vector<std::pair<l_int32, l_int32>> inked_runs(NUMA *counts, l_int32 gap)
{
    std::vector<std::pair<l_int32, l_int32>> runs;
    const l_int32 n = numaGetCount(counts);
    l_int32 empty = gap;
    for (l_int32 i = 0; i < n; i++) {
        l_int32 v = 0;
        numaGetIValue(counts, i, &v);
        if (v == 0) {
            empty++;
            continue;
        }
        if (empty >= gap || runs.empty())
            runs.emplace_back(i, i + 1);
        else
            runs.back().second = i + 1;
        empty = 0;
    }
    return runs;
}

// The rows of a table from its `letters`: bands of print parted by rows without print, and a band
// that holds two lines or more of the first column (rows set close, a cell of two lines beside
// each) parted again between those lines. Each row's bottom edge, from the top down.
std::vector<l_int32> table_rows(PIX *letters, l_int32 first_column_end)
{
    NumaPtr by_row{pixCountPixelsByRow(letters, nullptr)};
    BoxPtr first{boxCreate(0, 0, first_column_end, pixGetHeight(letters))};
    PixPtr keys{pixClipRectangle(letters, first.get(), nullptr)};
    NumaPtr key_rows{keys ? pixCountPixelsByRow(keys.get(), nullptr) : nullptr};
    std::vector<l_int32> ends;
    if (!by_row || !key_rows)
        return ends;
    const auto bands = inked_runs(by_row.get(), 1);
    const auto key_lines = inked_runs(key_rows.get(), 1);
    for (size_t i = 0; i < bands.size(); i++) {
        const auto [top, bottom] = bands[i];
        for (size_t k = 1; k < key_lines.size(); k++) {
            if (key_lines[k - 1].first >= top && key_lines[k].second <= bottom)
                ends.push_back((key_lines[k - 1].second + key_lines[k].first) / 2);
        }
        ends.push_back(i + 1 < bands.size() ? (bottom + bands[i + 1].first) / 2
                                            : pixGetHeight(letters));
    }
    return ends;
}

// A table's cells are parted by a gap twice a word space wide, clear of print from the table's
// top to its bottom: word spaces, even in cells of the same make, do not all line up.
constexpr double kCellGap = 2 * kWordSpace;
// What is left of a rule beside the cells once the rules are taken out (its ends, a bit the rule
// search missed) is thin and longer than any letter or mark: longer than this share of the
// page's width, a few marks' width.
constexpr double kRuleBit = 3 * kMarkSize;

} // namespace

bool celdas_de_tabla(PIXA *pixa, PIX *print, int left, int top, int page_width)
{
    PixPtr letters = letter_shaped(print, page_width);
    NumaPtr by_column{letters ? pixCountPixelsByColumn(letters.get()) : nullptr};
    if (!by_column)
        return false;
    const auto columns = inked_runs(by_column.get(), static_cast<l_int32>(kCellGap * page_width));
    if (columns.size() < 2)
        return false;
    std::vector<l_int32> column_ends;
    for (size_t c = 0; c < columns.size(); c++)
        column_ends.push_back(c + 1 < columns.size()
                                  ? (columns[c].second + columns[c + 1].first) / 2
                                  : pixGetWidth(print));
    const std::vector<l_int32> row_ends = table_rows(letters.get(), column_ends[0]);
    // The print without the bits of rules, in its connected bits.
    l_int32 changed = 0;
    PixPtr long_bits{pixSelectBySize(print, static_cast<l_int32>(kRuleBit * page_width), 0, 8,
                                     L_SELECT_WIDTH, L_SELECT_IF_GT, &changed)};
    PixPtr thin_bits{long_bits ? pixSelectByWidthHeightRatio(long_bits.get(), kLetterWide, 8,
                                                             L_SELECT_IF_GT, &changed)
                               : nullptr};
    PixPtr clean{thin_bits ? pixSubtract(nullptr, print, thin_bits.get()) : nullptr};
    PIXA *parts = nullptr;
    BoxaPtr boxes{clean ? pixConnComp(clean.get(), &parts, 8) : nullptr};
    PixaPtr bits{parts};
    if (!boxes || !bits || row_ends.empty())
        return false;
    auto index_of = [](const std::vector<l_int32> &ends, l_int32 v) {
        return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), v) - ends.begin());
    };
    // Each column's own lines, each in the row its middle lies in: a line a row's parting
    // crosses still goes whole to one cell.
    std::vector<std::vector<std::pair<l_int32, l_int32>>> lines(column_ends.size());
    for (size_t c = 0; c < column_ends.size(); c++) {
        const l_int32 x0 = c == 0 ? 0 : column_ends[c - 1];
        BoxPtr column{boxCreate(x0, 0, column_ends[c] - x0, pixGetHeight(print))};
        PixPtr own{pixClipRectangle(letters.get(), column.get(), nullptr)};
        NumaPtr rows{own ? pixCountPixelsByRow(own.get(), nullptr) : nullptr};
        if (rows)
            lines[c] = inked_runs(rows.get(), 1);
    }
    // The row of the line nearest to `y` in column `c`.
    auto row_at = [&](size_t c, l_int32 y) {
        l_int32 middle = y, nearest = -1;
        for (const auto &[a, b] : lines[c]) {
            const l_int32 off = y < a ? a - y : (y >= b ? y - b + 1 : 0);
            if (nearest < 0 || off < nearest) {
                nearest = off;
                middle = (a + b) / 2;
            }
        }
        return std::min(index_of(row_ends, middle), row_ends.size() - 1);
    };
    // Each cell's bits and the box around them, grown as the bits are assigned.
    struct Cell {
        std::vector<l_int32> members;
        l_int32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    };
    std::vector<Cell> cells(row_ends.size() * column_ends.size());
    for (l_int32 i = 0; i < boxaGetCount(boxes.get()); i++) {
        l_int32 x, y, w, h;
        boxaGetBoxGeometry(boxes.get(), i, &x, &y, &w, &h);
        const size_t c = std::min(index_of(column_ends, x + w / 2), column_ends.size() - 1);
        Cell &cell = cells[row_at(c, y + h / 2) * column_ends.size() + c];
        const bool first = cell.members.empty();
        cell.members.push_back(i);
        cell.x0 = first ? x : std::min(cell.x0, x);
        cell.y0 = first ? y : std::min(cell.y0, y);
        cell.x1 = std::max(cell.x1, x + w);
        cell.y1 = std::max(cell.y1, y + h);
    }
    for (size_t r = 0; r < row_ends.size(); r++) {
        const l_int32 row_start = pixaGetCount(pixa);
        for (size_t c = 0; c < column_ends.size(); c++) {
            const Cell &cell = cells[r * column_ends.size() + c];
            if (cell.members.empty())
                continue;
            const l_int32 x = cell.x0, y = cell.y0, w = cell.x1 - cell.x0, h = cell.y1 - cell.y0;
            PixPtr piece{pixCreate(w, h, 1)};
            for (l_int32 i : cell.members) {
                l_int32 bx, by, bw, bh;
                boxaGetBoxGeometry(boxes.get(), i, &bx, &by, &bw, &bh);
                PixPtr bit{pixaGetPix(bits.get(), i, L_CLONE)};
                pixRasterop(piece.get(), bx - x, by - y, bw, bh, PIX_PAINT, bit.get(), 0, 0);
            }
            if (tiene_letras(piece.get(), page_width))
                add_piece(pixa, piece.get(), left + x, top + y, w, h);
        }
        // The row's last cell ends it: a row is spoken as soon as it is read, as a sentence of
        // its own.
        if (pixaGetCount(pixa) > row_start) {
            PixPtr end{pixaGetPix(pixa, pixaGetCount(pixa) - 1, L_CLONE)};
            pixSetText(end.get(), kFinDeFila);
        }
    }
    return true;
}

namespace {

Table *table_at(std::vector<Table> &tables, int left, int top, int right, int bottom)
{
    for (Table &t : tables)
        if (holds_middle(t.box.get(), left, top, right, bottom))
            return &t;
    return nullptr;
}

} // namespace

bool tiene_letras(PIX *impreso, int ancho_pagina)
{
    PixPtr letters = letter_shaped(impreso, ancho_pagina);
    l_int32 empty = 1;
    if (letters)
        pixZero(letters.get(), &empty);
    return !empty;
}

bool vuelve_a_una_columna(const std::vector<std::pair<int, int>> &tramos)
{
    // Two spans are in the same column when they share at least half the narrower one.
    auto same_column = [](const std::pair<int, int> &a, const std::pair<int, int> &b) {
        const int shared = std::min(a.second, b.second) - std::max(a.first, b.first);
        return 2 * shared >= std::min(a.second - a.first, b.second - b.first);
    };
    for (size_t a = 0; a < tramos.size(); a++) {
        bool left_it = false;
        for (size_t b = a + 1; b < tramos.size(); b++) {
            if (!same_column(tramos[a], tramos[b]))
                left_it = true;
            else if (left_it)
                return true;
        }
    }
    return false;
}

PIXA *Herramienta::getOrden(tesseract::PageIterator *it, tesseract::PageIteratorLevel level,
                            int32_t area, PIX *pagina, BOXA *tablas)
{
    PIXA *pixa = pixaCreate(0);
    int cuenta = 0;
    // With the page: the print already given to a piece.
    PixPtr taken{pagina != nullptr ? pixCreateTemplate(pagina) : nullptr};
    // With the page: where the layout analysis saw pictures.
    PixPtr pictures{pagina != nullptr ? pixCreateTemplate(pagina) : nullptr};
    BoxaPtr out_of_order{pagina != nullptr ? tables_read_out_of_order(it, level, tablas) : nullptr};
    std::vector<Table> tables = tables_in(pagina, out_of_order.get(), taken.get());
    auto add_table = [&](Table &t) {
        t.read = true;
        l_int32 empty = 0;
        pixZero(t.print.get(), &empty);
        if (empty)
            return;
        l_int32 x, y, w, h;
        boxGetGeometry(t.box.get(), &x, &y, &w, &h);
        trace_out("Tabla: x=%d y=%d w=%d h=%d\n", x, y, w, h);
        if (celdas_de_tabla(pixa, t.print.get(), x, y, pixGetWidth(pagina)))
            return;
        if (static_cast<double>(w) * h < 0.1 * area)
            add_piece(pixa, t.print.get(), x, y, w, h);
        else
            add_strips(pixa, t.print.get(), x, y, x + w);
    };
    if (it != nullptr) {
        do {
            const tesseract::PolyBlockType type = it->BlockType();
            trace_out("Tipo de bloque: %d\n", static_cast<int>(type));
            cuenta++;
            trace_out("Cuenta: %d\n", cuenta);
            if (!es_bloque_de_texto(type, true)) {
                trace_out("Bloque descartado!!\n");
                // A picture's print stays unread: no line is looked for in it afterwards.
                if (pictures && type != tesseract::PT_HORZ_LINE &&
                    type != tesseract::PT_VERT_LINE) {
                    int left = 0, top = 0, right = 0, bottom = 0;
                    it->BoundingBox(level, &left, &top, &right, &bottom);
                    pixRasterop(pictures.get(), left, top, right - left, bottom - top, PIX_SET,
                                nullptr, 0, 0);
                }
                continue;
            }

            PixPtr block{it->GetBinaryImage(level)};
            int left = 0, top = 0, right = 0, bottom = 0;
            it->BoundingBox(level, &left, &top, &right, &bottom);
            if (!block) {
                trace_out("Bloque sin imagen binaria, descartado\n");
                continue;
            }
            if (Table *table = table_at(tables, left, top, right, bottom)) {
                if (!table->read)
                    add_table(*table);
                continue;
            }
            const int32_t pixels = pixGetWidth(block.get()) * pixGetHeight(block.get());
            const float relacion = static_cast<float>(pixels) / static_cast<float>(area);
            if (pagina != nullptr) {
                BoxPtr box{boxCreate(left, top, right - left, bottom - top)};
                // A table's cells are not the parts of a split line.
                PixPtr whole{margenBloque(pagina, block.get(), box.get(), taken.get(),
                                          box_holding(tablas, left, top, right, bottom) < 0)};
                if (whole) {
                    block = std::move(whole);
                    boxGetGeometry(box.get(), &left, &top, nullptr, nullptr);
                    right = left + pixGetWidth(block.get());
                    bottom = top + pixGetHeight(block.get());
                    l_int32 empty = 0;
                    pixZero(block.get(), &empty);
                    if (empty) {
                        trace_out("Bloque ya leido, descartado\n");
                        continue;
                    }
                    if (!tiene_letras(block.get(), pixGetWidth(pagina))) {
                        trace_out("Bloque sin letras, descartado\n");
                        continue;
                    }
                }
            }
            if (static_cast<double>(relacion) < 0.1)
                add_piece(pixa, block.get(), left, top, right - left, bottom - top);
            else
                add_strips(pixa, block.get(), left, top, right);
        } while (it->Next(level));
    }
    // A table in which the layout analysis found no text block is still read, last.
    for (Table &t : tables)
        if (!t.read)
            add_table(t);
    if (taken && pictures)
        add_left_out(pixa, pagina, taken.get(), pictures.get());
    trace_out("Sali de getOrden TESS: \n");
    return pixa;
}
