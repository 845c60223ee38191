#include "guidance_hints.h"

#include <algorithm>
#include <cmath>

namespace {

// Peers read these byte for byte: the camera channel's guidance words, in OCHint's order.
constexpr const char *kWords[] = {
    "move_left", "move_right", "move_up",  "move_down", "closer",  "farther",
    "tilt",      "hold_still", "too_dark", "glare",     "no_page", "ready",
};

// Below this the page is not taken to be in view at all.
constexpr float kConfident = 0.5f;
// The page's share of the frame: smaller asks to come closer (the print would be too small to
// read), larger to go farther (no margin left to aim with).
constexpr float kCloserCoverage = 0.22f;
constexpr float kFartherCoverage = 0.80f;
// Opposite sides differing more than this: the phone is not held flat over the page.
constexpr float kTilt = 1.15f;
// Sharpness: below the floor, or well below the best the same page showed in the last seconds,
// the frame is blurred by a moving hand.
constexpr float kSharpFloor = 20.0f;
constexpr float kBlurShare = 0.45f;
constexpr double kSharpMemory = 3.0;
constexpr float kDark = 0.22f;
constexpr float kGlare = 0.01f;
// Corners moving more than this share of the frame's width between analyses: not steady.
constexpr float kSteady = 0.02f;
// A pose this far (share of the frame's width) from where "ready" was said is a new one.
constexpr float kNewPose = 0.10f;

constexpr int kHold = 2;
constexpr double kRepeat = 2.0;
// What the listener may add to one hint's way and not the next's: reading a socket on a loaded
// phone.
constexpr double kListenerDelay = 0.2;
constexpr double kNoPageRepeat = 5.0;
constexpr double kNoPageGrace = 5.0;
constexpr double kReadyAfter = 0.5;

float largest_move(const float ax[4], const float ay[4], const float bx[4], const float by[4])
{
    float move = 0.0f;
    for (int i = 0; i < 4; i++)
        move = std::max(move, std::hypot(ax[i] - bx[i], ay[i] - by[i]));
    return move;
}

} // namespace

const char *oc_hint_word(OCHint hint)
{
    return kWords[static_cast<int>(hint)];
}

OCGuidance::OCGuidance(std::function<double()> now) : now_(std::move(now)), start_(now_())
{
    std::fill(std::begin(last_said_), std::end(last_said_), -1e9);
}

OCGuidance::Need OCGuidance::need(const OCGuidanceAnalysis &a)
{
    const double t = now_();
    Need n;
    const bool page = a.found && a.confidence >= kConfident;
    const bool steady = !have_previous_ || !previous_.found ||
                        largest_move(a.corners_x, a.corners_y, previous_.corners_x,
                                     previous_.corners_y) <= kSteady * a.frame_width;
    previous_ = a;
    have_previous_ = true;
    if (!page)
        return n;
    n.page = true;

    if (t - best_sharpness_at_ > kSharpMemory || a.sharpness >= best_sharpness_) {
        best_sharpness_ = a.sharpness;
        best_sharpness_at_ = t;
    }
    const bool blurred = a.sharpness < kSharpFloor || a.sharpness < kBlurShare * best_sharpness_;

    const bool *cut = a.cut;
    if ((cut[OC_EDGE_LEFT] && cut[OC_EDGE_RIGHT]) || (cut[OC_EDGE_TOP] && cut[OC_EDGE_BOTTOM]))
        n.hint = OCHint::farther;
    else if (cut[OC_EDGE_LEFT])
        n.hint = OCHint::move_left;
    else if (cut[OC_EDGE_RIGHT])
        n.hint = OCHint::move_right;
    else if (cut[OC_EDGE_TOP])
        n.hint = OCHint::move_up;
    else if (cut[OC_EDGE_BOTTOM])
        n.hint = OCHint::move_down;
    else if (a.coverage < kCloserCoverage)
        n.hint = OCHint::closer;
    else if (a.coverage > kFartherCoverage)
        n.hint = OCHint::farther;
    else if (a.tilt > kTilt)
        n.hint = OCHint::tilt;
    else if (blurred || !steady)
        n.hint = OCHint::hold_still;
    else if (a.light < kDark)
        n.hint = OCHint::too_dark;
    else if (a.glare > kGlare)
        n.hint = OCHint::glare;
    else
        n.good = true;
    return n;
}

std::optional<OCHint> OCGuidance::step(const OCGuidanceAnalysis &a)
{
    const double t = now_();
    const Need n = need(a);
    if (n.hint == state_ && n.page == state_page_ && n.good == state_good_) {
        held_++;
    } else {
        state_ = n.hint;
        state_page_ = n.page;
        state_good_ = n.good;
        held_ = 1;
        good_since_ = t;
    }
    if (held_ < kHold)
        return std::nullopt;

    if (!n.page) {
        // The page is gone: a later one earns its own "ready".
        ready_armed_ = true;
        if ((page_seen_ || t - start_ >= kNoPageGrace) && t - last_no_page_ >= kNoPageRepeat &&
            t - last_said_[static_cast<int>(OCHint::no_page)] >= kRepeat) {
            last_no_page_ = t;
            last_said_[static_cast<int>(OCHint::no_page)] = t;
            return OCHint::no_page;
        }
        return std::nullopt;
    }
    page_seen_ = true;
    if (!ready_armed_ &&
        largest_move(a.corners_x, a.corners_y, ready_x_, ready_y_) > kNewPose * a.frame_width)
        ready_armed_ = true;

    if (n.hint) {
        double &last = last_said_[static_cast<int>(*n.hint)];
        if (t - last < kRepeat)
            return std::nullopt;
        last = t;
        return n.hint;
    }
    if (n.good && ready_armed_ && t - good_since_ >= kReadyAfter) {
        ready_armed_ = false;
        std::copy(std::begin(a.corners_x), std::end(a.corners_x), ready_x_);
        std::copy(std::begin(a.corners_y), std::end(a.corners_y), ready_y_);
        last_said_[static_cast<int>(OCHint::ready)] = t;
        return OCHint::ready;
    }
    return std::nullopt;
}

OCHintGate::OCHintGate(std::function<double()> now) : now_(std::move(now))
{
    std::fill(std::begin(last_sent_), std::end(last_sent_), -1e9);
}

bool OCHintGate::pass(OCHint hint)
{
    const double t = now_();
    double &last = last_sent_[static_cast<int>(hint)];
    if (t - last < kRepeat + kListenerDelay)
        return false;
    last = t;
    return true;
}
