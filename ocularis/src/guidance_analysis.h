// What one preview frame shows of the page, for aiming the camera by ear: a pure function of the
// frame, reentrant (no state).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pixel_formats.h"

// The frame's edges, as the analysis sees the raw frame.
enum OCEdge { OC_EDGE_LEFT, OC_EDGE_RIGHT, OC_EDGE_TOP, OC_EDGE_BOTTOM, OC_EDGE_COUNT };

struct OCGuidanceAnalysis {
    // A page stands out from the table; `confidence` 0..1 (paper/table contrast, how close the
    // region is to a quadrilateral).
    bool found;
    float confidence;
    // The page's corners in frame pixels: top-left, top-right, bottom-right, bottom-left as
    // they lie in the frame. Where the page runs out of the frame they lie on its edge.
    float corners_x[4];
    float corners_y[4];
    // The page reaches into the band along that edge of the frame (or beyond it), indexed by
    // OCEdge: it is cut, or nearly so.
    bool cut[OC_EDGE_COUNT];
    // Share of the frame the page's outline covers.
    float coverage;
    // The longer over the shorter of two opposite sides, the pair that differs most: 1 when the
    // phone looks straight down at the page.
    float tilt;
    // Variance of the Laplacian on the page (inside its outline) at half the frame's size.
    float sharpness;
    // Mean grey of the page, 0..1 (of the whole frame when no page is found).
    float light;
    // Share of the page's pixels that are clipped white.
    float glare;
    int32_t frame_width;
    int32_t frame_height;
};

// The band along each edge that counts as cut, as a share of the frame's width or height.
constexpr float OC_GUIDANCE_EDGE_BAND = 0.04f;

// Analyses one 8-bit Bayer frame of `width` x `height` samples whose lines are `bytes_per_line`
// apart (padding after each line is skipped). Other pixel formats give an analysis with nothing
// found.
OCGuidanceAnalysis oc_guidance_analyse(const uint8_t *frame, OCPixelFormat format, int32_t width,
                                       int32_t height, size_t bytes_per_line);

// The analysis's edges as the user sees the preview: the raw frame turned by `rotation` degrees
// (0, 90, 180, 270) and then mirrored, as the barcode marks are (corners stay in raw pixels).
void oc_guidance_turn_edges(OCGuidanceAnalysis *analysis, int32_t rotation, bool mirrored);
