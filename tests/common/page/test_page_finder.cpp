#include <array>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "page_finder.h"

namespace {

using Quad = std::array<std::array<double, 2>, 4>; // top-left, top-right, bottom-right, bottom-left

struct Scene {
    Quad page;
    int table = 90;  // grey of the table
    int paper = 205; // grey of the page
};

// A quadrilateral page with lines of print on a grainy table, as a small preview frame shows it.
PixPtr render(const Scene &s, l_int32 w = 320, l_int32 h = 240)
{
    PixPtr pix{pixCreate(w, h, 8)};
    uint32_t seed = 12345;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 24) % 21) - 10;
    };
    auto inside = [&s](double x, double y) {
        for (int i = 0; i < 4; i++) {
            const auto &a = s.page[i];
            const auto &b = s.page[(i + 1) % 4];
            if ((b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]) < 0)
                return false;
        }
        return true;
    };
    const double top = s.page[0][1];
    for (l_int32 y = 0; y < h; y++)
        for (l_int32 x = 0; x < w; x++) {
            int v = s.table + noise();
            if (inside(x + 0.5, y + 0.5)) {
                v = s.paper + noise() / 3;
                // Print: a dark row every 5 rows, away from the page's edges.
                const bool margin =
                    !inside(x + 0.5 - 12, y + 0.5) || !inside(x + 0.5 + 12, y + 0.5) ||
                    !inside(x + 0.5, y + 0.5 - 14) || !inside(x + 0.5, y + 0.5 + 14);
                if (!margin && static_cast<int>(y - top) % 5 == 0 && (x / 7) % 5 != 4)
                    v = 60;
            }
            pixSetPixel(pix.get(), x, y, static_cast<l_uint32>(std::clamp(v, 0, 255)));
        }
    return pix;
}

// An upright page of `pw` x `ph` centred at (cx, cy), turned by `degrees` clockwise as seen.
Quad turned_page(double cx, double cy, double pw, double ph, double degrees)
{
    const double a = degrees * M_PI / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double dx[4] = {-pw / 2, pw / 2, pw / 2, -pw / 2};
    const double dy[4] = {-ph / 2, -ph / 2, ph / 2, ph / 2};
    Quad q;
    for (int i = 0; i < 4; i++)
        q[i] = {cx + c * dx[i] - s * dy[i], cy + s * dx[i] + c * dy[i]};
    return q;
}

} // namespace

// The outline lands on the page's true corners, in order, whatever its turn or perspective.
TEST(PageOutline, CornersOfPagesInView)
{
    struct Case {
        const char *name;
        Quad page;
    };
    const Case cases[] = {
        {"upright", turned_page(160, 120, 140, 190, 0)},
        {"turned right", turned_page(150, 118, 130, 180, 9)},
        {"turned left", turned_page(175, 125, 120, 170, -17)},
        {"landscape", turned_page(160, 120, 220, 150, 4)},
        // Seen at a slant: the far edge shorter.
        {"slanted", Quad{{{115, 30}, {215, 34}, {240, 214}, {82, 208}}}},
        {"small", turned_page(100, 90, 92, 122, 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PixPtr frame = render({c.page});
        const PageOutline o = find_page_outline(frame.get());
        ASSERT_TRUE(o.found);
        EXPECT_GT(o.confidence, 0.8f);
        for (int i = 0; i < 4; i++) {
            EXPECT_NEAR(o.x[i], c.page[i][0], 1.5) << "corner " << i;
            EXPECT_NEAR(o.y[i], c.page[i][1], 1.5) << "corner " << i;
        }
    }
}

// A page running out of the frame is outlined up to the frame's edge, and the region comes back
// for measuring the page.
TEST(PageOutline, PageCutByTheFrameFollowsTheEdge)
{
    const Quad page = turned_page(40, 120, 140, 190, 0); // left 30 pixels beyond the frame
    PixPtr frame = render({page});
    PageRegion region;
    const PageOutline o = find_page_outline(frame.get(), &region);
    ASSERT_TRUE(o.found);
    EXPECT_NEAR(o.x[0], 0.0, 0.5);
    EXPECT_NEAR(o.x[3], 0.0, 0.5);
    EXPECT_NEAR(o.x[1], 110.0, 1.5);
    EXPECT_NEAR(o.y[2], 215.0, 1.5);
    ASSERT_TRUE(region.mask);
    EXPECT_EQ(pixGetWidth(region.mask.get()), 320);
    EXPECT_EQ(region.x, 0);
}

// Nothing page-like, a page that hardly stands out, or one that fills the whole frame: no page.
TEST(PageOutline, NoPageFound)
{
    struct Case {
        const char *name;
        Scene scene;
    };
    const Case cases[] = {
        {"bare table", {turned_page(160, 120, 140, 190, 0), 90, 90}},
        {"paper like the table", {turned_page(160, 120, 140, 190, 0), 150, 158}},
        {"page fills the frame", {turned_page(160, 120, 340, 260, 0)}},
        {"page too small", {turned_page(160, 120, 60, 80, 0)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PixPtr frame = render(c.scene);
        const PageOutline o = find_page_outline(frame.get());
        EXPECT_TRUE(!o.found || o.confidence < 0.3f);
    }
    EXPECT_FALSE(find_page_outline(nullptr).found);
}
