// A page lying on a textured table, seen through a virtual pinhole camera: what the sensors see
// with QUIREL_EMU_SCENE. Pure functions of a pose and a frame size, usable without the emulator.
//
// Geometry. The table is the plane of the page; lengths are in page widths (the page's short
// side). A page image taller than wide lies sideways with its top to the left of the frame, as a
// phone held in landscape sees a portrait page; a wider one lies as it is. Every mode sees the
// same horizontal field (about 62 degrees); a mode wider than 4:3 sees a band of the 4:3 field's
// middle, as a sensor's cropped modes do. So a page whole in the preview is whole in the photo.
//
// Pose of the phone: `x`, `y` where the optical axis meets the table, from the page's centre,
// along the frame's right and down at roll 0 (x > 0: the phone moved right, the page moves left
// in the frame); `dist` 1.0: the page's short side just spans the 4:3 field's height; `roll`
// turns the phone about its optical axis (degrees; the page turns the other way in the frame);
// `tilt` turns it about the frame's horizontal axis around the point it looks at (degrees,
// positive: the frame's top edge looks farther away, the page's edge at the top grows shorter);
// `shake` the hand's tremor (0 still, 1 a strong tremor); `light` the room's light (1.0 the
// emulator's usual brightness); `glare` a lamp's reflection on the paper (0 none, 1 a large
// clipped spot).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"

namespace emu {

struct Pose {
    double x = 0.0, y = 0.0;
    double dist = 1.5;
    double roll = 0.0, tilt = 0.0;
    double shake = 0.0;
    double light = 1.0;
    double glare = 0.0;

    bool operator==(const Pose &) const = default;
};

// Applies a line of `key=value` words ("x=0.1 dist=1.4 light=0.7", any subset, any order) to
// `pose`. On a bad word returns false with the reason in `error` and leaves `pose` unchanged.
bool parse_pose(const std::string &line, Pose *pose, std::string *error);
std::string format_pose(const Pose &pose);

struct Point {
    double x, y;
};

// The four corners of a page `aspect` times longer than wide, in frame pixels, in the frame's
// order at roll 0: top-left, top-right, bottom-right, bottom-left.
std::array<Point, 4> page_corners(const Pose &pose, uint32_t width, uint32_t height,
                                  double aspect = 1.41421356);

// The pose the trembling hand holds at time `t` (seconds): `pose` plus a smooth jitter whose
// size follows `shake`; `shake` itself stays. Deterministic in `t`.
Pose tremor(const Pose &pose, double t);
// How far the page's centre travels during one exposure (`exposure` seconds from `t`) in
// frame pixels: the streak the motion leaves.
Point motion(const Pose &pose, double t, double exposure, uint32_t width, uint32_t height);

class PageScene
{
public:
    // Grey page samples, row by row. The page is kept at every power-of-two reduction.
    PageScene(std::vector<uint8_t> grey, uint32_t width, uint32_t height);
    // Any image Leptonica reads; nullptr when it cannot be read.
    static std::unique_ptr<PageScene> load(const char *path);

    // The frame at `pose` (no tremor; `smear` a motion streak in pixels, see `motion`, blurred
    // along its main direction).
    std::vector<Rgb> render(const Pose &pose, uint32_t width, uint32_t height,
                            Point smear = {0.0, 0.0}) const;

    // This page's corners (its own aspect), as `page_corners`.
    std::array<Point, 4> corners(const Pose &pose, uint32_t width, uint32_t height) const;

    uint32_t width() const { return levels_.front().width; }
    uint32_t height() const { return levels_.front().height; }

private:
    struct Level {
        std::vector<uint8_t> grey;
        uint32_t width, height;
    };
    std::vector<Level> levels_;
};

} // namespace emu
