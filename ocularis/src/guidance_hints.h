// Turning analyses of the preview into few, short spoken hints. Thread-bound: one instance per
// thread; pure C++, time comes from the clock it is given.
//
// Direction: a hint says which way to move the phone so that the page comes into view. A page
// cut at the left edge of the preview (it runs beyond it) gives "move_left": moving the phone to
// the left brings the page's left part in; likewise right, "move_up" for the top edge and
// "move_down" for the bottom one. Edges are those of the preview as shown (the raw frame turned
// by oc_guidance_turn_edges). A page cut at two opposite edges is too close: "farther".
#pragma once

#include <functional>
#include <optional>

#include "guidance_analysis.h"

enum class OCHint {
    move_left,
    move_right,
    move_up,
    move_down,
    closer,
    farther,
    tilt,
    hold_still,
    too_dark,
    glare,
    no_page,
    ready,
};

// The word sent on the camera channel for `hint` ("move_left", ...). Peers read these byte for
// byte.
const char *oc_hint_word(OCHint hint);

class OCGuidance
{
public:
    // `now` gives seconds on a monotonic clock.
    explicit OCGuidance(std::function<double()> now);

    // Takes the next analysis; returns the hint to speak now, if any.
    std::optional<OCHint> step(const OCGuidanceAnalysis &analysis);
    // "ready" may be said again (the photo it announced was not taken).
    void rearm_ready() { ready_armed_ = true; }

    // What the analysis calls for before the rules of timing: nothing (no page, or nothing to
    // mend) is std::nullopt; `good` tells a page whole, sharp, lit and steady.
    struct Need {
        std::optional<OCHint> hint;
        bool page = false;
        bool good = false;
    };
    Need need(const OCGuidanceAnalysis &analysis);

private:
    std::function<double()> now_;
    double start_;
    // The state of the last analyses and how many in a row showed it.
    std::optional<OCHint> state_;
    bool state_page_ = false;
    bool state_good_ = false;
    int held_ = 0;
    double good_since_ = 0.0;
    bool page_seen_ = false;
    bool ready_armed_ = true;
    float ready_x_[4] = {}, ready_y_[4] = {};
    double last_said_[12];
    double last_no_page_ = -1e9;
    double best_sharpness_ = 0.0;
    double best_sharpness_at_ = -1e9;
    bool have_previous_ = false;
    OCGuidanceAnalysis previous_{};
};

// The last word on repeats, kept where the hints are sent: the analyses' own rule counts their
// time, but a hint may wait on a busy main loop and arrive beside the next of its kind. A hint
// sent less than the repeat time (and a margin for the listener's own delay) after the same
// word is dropped. Main thread only.
class OCHintGate
{
public:
    explicit OCHintGate(std::function<double()> now);
    // True when `hint` may go out now; the gate then counts it as sent.
    bool pass(OCHint hint);

private:
    std::function<double()> now_;
    double last_sent_[12];
};
