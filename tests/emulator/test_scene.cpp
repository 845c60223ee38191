// The page-on-a-table scene as a pure function of a pose: where the page lands, what the frame
// shows there, and the pose lines a scripted user writes.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene.h"

namespace {

using emu::PageScene;
using emu::Point;
using emu::Pose;

Pose pose(const std::string &line)
{
    Pose p;
    std::string error;
    EXPECT_TRUE(emu::parse_pose(line, &p, &error)) << line << ": " << error;
    return p;
}

double length(Point a, Point b)
{
    return std::hypot(a.x - b.x, a.y - b.y);
}

Point centre(const std::array<Point, 4> &c)
{
    return {(c[0].x + c[1].x + c[2].x + c[3].x) / 4, (c[0].y + c[1].y + c[2].y + c[3].y) / 4};
}

// A portrait page, white with a black band along its top: the band shows which way it lies.
PageScene banded_page()
{
    const uint32_t w = 210, h = 297;
    std::vector<uint8_t> grey(size_t{w} * h, 255);
    std::fill(grey.begin(), grey.begin() + 30 * w, 0);
    return PageScene(std::move(grey), w, h);
}

uint8_t grey_at(const std::vector<emu::Rgb> &frame, uint32_t width, Point p)
{
    return frame[size_t(p.y) * width + size_t(p.x)].g;
}

Point lerp(Point a, Point b, double t)
{
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

TEST(Scene, CornersFollowThePose)
{
    // At dist 1 the page's short side spans the 4:3 field's height; it lies sideways.
    const auto one = emu::page_corners(pose("dist=1"), 1600, 1200);
    EXPECT_NEAR(one[3].y - one[0].y, 1200, 1e-6);
    EXPECT_NEAR(one[1].x - one[0].x, 1200 * std::sqrt(2.0), 1e-3);
    EXPECT_NEAR(centre(one).x, 800, 1e-6);
    EXPECT_NEAR(centre(one).y, 600, 1e-6);
    const auto two = emu::page_corners(pose("dist=2"), 1600, 1200);
    EXPECT_NEAR(length(two[0], two[3]), 600, 1e-6);

    // The phone moves right and down: the page moves left and up.
    const Point moved = centre(emu::page_corners(pose("x=0.2 y=0.1 dist=1"), 1600, 1200));
    EXPECT_NEAR(moved.x, 800 - 0.2 * 1200, 1e-6);
    EXPECT_NEAR(moved.y, 600 - 0.1 * 1200, 1e-6);

    // A quarter roll stands the long side upright.
    const auto rolled = emu::page_corners(pose("roll=90 dist=2"), 1600, 1200);
    EXPECT_NEAR(std::abs(rolled[0].y - rolled[1].y), 600 * std::sqrt(2.0), 1e-3);

    // Tilted forwards the far (top) edge shrinks, backwards the bottom one; the sides stay equal.
    for (double t : {10.0, -10.0}) {
        SCOPED_TRACE(t);
        Pose p;
        p.tilt = t;
        const auto c = emu::page_corners(p, 1600, 1200);
        const double top = length(c[0], c[1]), bottom = length(c[3], c[2]);
        EXPECT_GT(t > 0 ? bottom / top : top / bottom, 1.05);
        EXPECT_NEAR(length(c[0], c[3]), length(c[1], c[2]), 1e-6);
    }
}

// The preview's 16:9 mode sees the middle band of the 4:3 photo, at its own scale.
TEST(Scene, WideModesSeeTheMiddleOfThePhoto)
{
    const Pose p = pose("x=0.05 y=-0.1 dist=1.6 roll=7 tilt=12");
    const auto photo = emu::page_corners(p, 2592, 1944);
    const auto preview = emu::page_corners(p, 1280, 720);
    const double s = 1280.0 / 2592, band = (1944 * s - 720) / 2;
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(preview[i].x, photo[i].x * s, 1e-6);
        EXPECT_NEAR(preview[i].y, photo[i].y * s - band, 1e-6);
    }
}

TEST(Scene, TheFrameShowsThePageInsideItsCornersAndTheTableOutside)
{
    const PageScene page = banded_page();
    for (const char *line :
         {"dist=1.5", "x=0.1 y=-0.05 dist=2 roll=20 tilt=15", "dist=3 tilt=-20"}) {
        SCOPED_TRACE(line);
        const Pose p = pose(line);
        const auto frame = page.render(p, 640, 480);
        const auto c = page.corners(p, 640, 480);
        const Point mid = centre(c);
        // Just inside each corner: paper (the top corners in the black band); just outside:
        // wood, darker than paper and coloured.
        for (int i = 0; i < 4; ++i) {
            const uint8_t in = grey_at(frame, 640, lerp(c[i], mid, 0.03));
            if (i == 0 || i == 3)
                EXPECT_LT(in, 20) << i; // the page's top lies at the frame's left
            else
                EXPECT_GT(in, 220) << i;
            const Point out = lerp(c[i], mid, -0.05);
            const emu::Rgb wood = frame[size_t(out.y) * 640 + size_t(out.x)];
            EXPECT_LT(wood.g, 140) << i;
            EXPECT_GT(wood.r, wood.b + 20) << i;
        }
    }
}

double mean_grey(const std::vector<emu::Rgb> &frame)
{
    double sum = 0;
    for (const emu::Rgb &p : frame)
        sum += p.g;
    return sum / double(frame.size());
}

size_t clipped(const std::vector<emu::Rgb> &frame)
{
    return size_t(std::count_if(frame.begin(), frame.end(), [](const emu::Rgb &p) {
        return p.r == 255 && p.g == 255 && p.b == 255;
    }));
}

double sharpness(const std::vector<emu::Rgb> &frame, uint32_t width)
{
    double sum = 0;
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        if ((i + 1) % width != 0)
            sum += std::abs(int(frame[i].g) - int(frame[i + 1].g));
    }
    return sum;
}

TEST(Scene, LightGlareAndMotion)
{
    const PageScene page = banded_page();
    const auto plain = page.render(pose("dist=1.5"), 640, 360);
    EXPECT_NEAR(mean_grey(page.render(pose("dist=1.5 light=0.5"), 640, 360)), mean_grey(plain) / 2,
                2.0);
    EXPECT_EQ(clipped(plain), 0u);
    const size_t some = clipped(page.render(pose("dist=1.5 glare=0.2"), 640, 360));
    EXPECT_GT(some, 0u);
    EXPECT_GT(clipped(page.render(pose("dist=1.5 glare=1"), 640, 360)), 3 * some / 2);
    // A streak along x blurs the page's vertical edges and leaves the rest where it was.
    const auto streaked = page.render(pose("dist=1.5"), 640, 360, {12.0, 0.0});
    EXPECT_LT(sharpness(streaked, 640), 0.7 * sharpness(plain, 640));
    EXPECT_NEAR(mean_grey(streaked), mean_grey(plain), 1.0);
}

TEST(Scene, TremorIsSmallSmoothAndOnlyWithShake)
{
    const Pose still = pose("dist=1.5");
    EXPECT_EQ(emu::tremor(still, 3.21), still);
    EXPECT_EQ(emu::motion(still, 3.21, 1.0 / 30, 1280, 720).x, 0.0);
    const Pose shaky = pose("dist=1.5 shake=1");
    double largest = 0, streak = 0;
    for (double t = 0; t < 2; t += 0.01) {
        const Pose held = emu::tremor(shaky, t);
        EXPECT_EQ(emu::tremor(shaky, t), held);
        largest = std::max(largest, std::hypot(held.x - shaky.x, held.y - shaky.y));
        const Point m = emu::motion(shaky, t, 1.0 / 30, 1280, 720);
        streak = std::max(streak, std::hypot(m.x, m.y));
    }
    EXPECT_GT(largest, 0.005);
    EXPECT_LT(largest, 0.05);
    // A strong tremor streaks a preview frame by several pixels, never by a page.
    EXPECT_GT(streak, 4.0);
    EXPECT_LT(streak, 40.0);
}

TEST(Scene, PoseLines)
{
    struct Case {
        const char *line;
        bool ok;
        const char *after; // the pose formatted, or the error's start
    };
    const Case cases[] = {
        {"x=0.1 y=-0.05 dist=1.4 roll=3 tilt=8 shake=0.4 light=0.7", true,
         "x=0.1000 y=-0.0500 dist=1.4000 roll=3.000 tilt=8.000 shake=0.400 light=0.700 glare=0.000"},
        {"  glare=0.5\tdist=2 ", true,
         "x=0.0000 y=0.0000 dist=2.0000 roll=0.000 tilt=0.000 shake=0.000 light=1.000 glare=0.500"},
        {"", true,
         "x=0.0000 y=0.0000 dist=1.5000 roll=0.000 tilt=0.000 shake=0.000 light=1.000 glare=0.000"},
        {"dist=2 zoom=3", false, "unknown word \"zoom=3\""},
        {"dist", false, "unknown word \"dist\""},
        {"x=0.1 y=abc", false, "\"y=abc\" is not a number"},
        {"x=", false, "\"x=\" is not a number"},
        {"dist=0", false, "\"dist=0\" is outside"},
        {"tilt=80", false, "\"tilt=80\" is outside"},
        {"light=nan", false, "\"light=nan\" is not a number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Pose p;
        std::string error;
        EXPECT_EQ(emu::parse_pose(c.line, &p, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(emu::format_pose(p), c.after);
        } else {
            EXPECT_EQ(error.rfind(c.after, 0), 0u) << error;
            EXPECT_EQ(p, Pose{}); // a bad line changes nothing, not even its good words
        }
    }
}

} // namespace
