// The page finder against the scene's known geometry: on preview frames of poses with the page
// whole in view, reduced as the camera program reduces them, the outline it finds must overlap
// the true one closely in nearly every frame.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <allheaders.h>
#include <gtest/gtest.h>

#include "page_finder.h"
#include "scene.h"

namespace {

using emu::Point;
using Polygon = std::vector<Point>;

double area(const Polygon &p)
{
    double twice = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const Point &a = p[i], &b = p[(i + 1) % p.size()];
        twice += a.x * b.y - b.x * a.y;
    }
    return std::abs(twice) / 2;
}

// `subject` clipped by the convex `clip` (both wound the same way).
Polygon clip(Polygon subject, const Polygon &clip)
{
    double signed_twice = 0;
    for (size_t i = 0; i < clip.size(); ++i) {
        const Point &a = clip[i], &b = clip[(i + 1) % clip.size()];
        signed_twice += a.x * b.y - b.x * a.y;
    }
    const double side = signed_twice > 0 ? 1 : -1;
    for (size_t i = 0; i < clip.size() && !subject.empty(); ++i) {
        const Point a = clip[i], b = clip[(i + 1) % clip.size()];
        auto inside = [&](const Point &p) {
            return side * ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x)) >= 0;
        };
        Polygon out;
        for (size_t j = 0; j < subject.size(); ++j) {
            const Point p = subject[j], q = subject[(j + 1) % subject.size()];
            const bool pin = inside(p), qin = inside(q);
            if (pin)
                out.push_back(p);
            if (pin != qin) {
                const double d1 = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
                const double d2 = (b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x);
                const double t = d1 / (d1 - d2);
                out.push_back({p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)});
            }
        }
        subject = std::move(out);
    }
    return subject;
}

double iou(const Polygon &found, const Polygon &truth)
{
    const double common = area(clip(found, truth));
    return common / (area(found) + area(truth) - common);
}

TEST(PageOutline, IntersectionOverUnionOfKnownPoses)
{
    // Sanity of the measure itself: a square against itself, and against its half.
    const Polygon square{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    EXPECT_DOUBLE_EQ(iou(square, square), 1.0);
    EXPECT_DOUBLE_EQ(iou({{0, 0}, {1, 0}, {1, 2}, {0, 2}}, square), 0.5);
}

// One clean page per kind of layout from the shared test pages.
std::vector<std::filesystem::path> pages()
{
    const auto dir =
        std::filesystem::path(QUIREL_SOURCE_DIR) / ".." / "shared" / "testdata" / "pages";
    std::vector<std::filesystem::path> found;
    for (const char *name :
         {"d01_mg007", "d04_dr036", "d07_mg_ch2_twocol", "d08_dr_ch1_bigprint"}) {
        const auto path = dir / (std::string(name) + ".clean.png");
        if (std::filesystem::exists(path))
            found.push_back(path);
    }
    return found;
}

// A grid of poses (light levels and a trembling hand cycling through it), kept where the whole page
// lies at least 1 % inside a 1280 x 720 preview.
std::vector<emu::Pose> poses()
{
    std::vector<emu::Pose> kept;
    const double dists[] = {1.45, 1.7, 2.1, 2.7};
    const double offsets[][2] = {{0, 0}, {0.12, 0.05}, {-0.15, -0.04}, {0.05, -0.1}};
    const double rolls[] = {0, -9, 14};
    const double tilts[] = {0, 12, -18};
    const double lights[] = {1.0, 0.55, 0.35};
    int n = 0;
    for (double dist : dists)
        for (const auto &offset : offsets)
            for (double roll : rolls)
                for (double tilt : tilts) {
                    emu::Pose p;
                    p.dist = dist;
                    p.x = offset[0];
                    p.y = offset[1];
                    p.roll = roll;
                    p.tilt = tilt;
                    p.light = lights[n % 3];
                    // Every other frame with the streak of a steady hand's tremor.
                    p.shake = n++ % 2 == 0 ? 0.0 : 0.2;
                    bool whole = true;
                    for (const Point &c : emu::page_corners(p, 1280, 720))
                        whole = whole && c.x > 12.8 && c.x < 1267 && c.y > 7.2 && c.y < 712.8;
                    if (whole)
                        kept.push_back(p);
                }
    return kept;
}

// The preview frame in grey, reduced to 320 pixels wide.
PixPtr reduced(const std::vector<emu::Rgb> &frame, uint32_t width, uint32_t height)
{
    PixPtr grey{pixCreate(width, height, 8)};
    for (uint32_t y = 0; y < height; ++y) {
        l_uint32 *line = pixGetData(grey.get()) + size_t{y} * pixGetWpl(grey.get());
        for (uint32_t x = 0; x < width; ++x) {
            const emu::Rgb &p = frame[size_t{y} * width + x];
            SET_DATA_BYTE(line, x, (p.r + 2 * p.g + p.b + 2) / 4);
        }
    }
    return PixPtr{pixScaleAreaMap(grey.get(), 0.25f, 0.25f)};
}

TEST(PageOutline, MatchesTheTrueOutlineInNearlyEveryFrame)
{
    const auto files = pages();
    if (files.empty())
        GTEST_SKIP() << "shared test pages not found";
    const std::vector<emu::Pose> table = poses();
    ASSERT_GE(table.size(), 60u);
    int frames = 0, close = 0;
    double lowest = 1.0;
    std::string misses;
    for (const auto &file : files) {
        const auto page = emu::PageScene::load(file.c_str());
        ASSERT_TRUE(page) << file;
        for (const emu::Pose &pose : table) {
            const emu::Point streak = emu::motion(pose, 0.05, 1.0 / 30, 1280, 720);
            const PixPtr small = reduced(page->render(pose, 1280, 720, streak), 1280, 720);
            Polygon truth;
            for (const Point &c : page->corners(pose, 1280, 720))
                truth.push_back({c.x / 4, c.y / 4});
            const PageOutline outline = find_page_outline(small.get());
            Polygon found;
            for (int i = 0; i < 4; ++i)
                found.push_back({outline.x[i], outline.y[i]});
            const double overlap = outline.found ? iou(found, truth) : 0.0;
            ++frames;
            lowest = std::min(lowest, overlap);
            if (overlap >= 0.95) {
                ++close;
            } else {
                char line[200];
                std::snprintf(line, sizeof line, "%s %s: %s iou %.3f\n", file.stem().c_str(),
                              emu::format_pose(pose).c_str(), outline.found ? "found" : "not found",
                              overlap);
                misses += line;
            }
        }
    }
    std::printf("outline: %d of %d frames overlap the true outline by 0.95 or more (lowest %.3f)\n",
                close, frames, lowest);
    EXPECT_GE(close, 0.95 * frames) << misses;
}

} // namespace
