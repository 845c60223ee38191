#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guidance_hints.h"

namespace {

// A page well placed in a 1280x720 frame: whole, large enough, flat, sharp, lit, no glare.
OCGuidanceAnalysis good_page(float shift = 0.0f)
{
    OCGuidanceAnalysis a{};
    a.found = true;
    a.confidence = 0.9f;
    const float x[4] = {400, 880, 880, 400};
    const float y[4] = {60, 60, 660, 660};
    for (int i = 0; i < 4; i++) {
        a.corners_x[i] = x[i] + shift;
        a.corners_y[i] = y[i];
    }
    a.coverage = 0.31f;
    a.tilt = 1.0f;
    a.sharpness = 300.0f;
    a.light = 0.6f;
    a.glare = 0.0f;
    a.frame_width = 1280;
    a.frame_height = 720;
    return a;
}

OCGuidanceAnalysis no_page()
{
    OCGuidanceAnalysis a{};
    a.frame_width = 1280;
    a.frame_height = 720;
    a.light = 0.5f;
    return a;
}

using Change = std::function<void(OCGuidanceAnalysis &)>;

// A guidance with a fake clock, fed one analysis every `period` seconds.
struct Aiming {
    double clock = 100.0;
    OCGuidance guidance{[this] { return clock; }};
    std::vector<std::pair<double, std::string>> said;

    std::optional<OCHint> feed(const OCGuidanceAnalysis &a, double period = 0.1)
    {
        const std::optional<OCHint> hint = guidance.step(a);
        if (hint)
            said.emplace_back(clock, oc_hint_word(*hint));
        clock += period;
        return hint;
    }
    void feed_for(double seconds, const OCGuidanceAnalysis &a, double period = 0.1)
    {
        const double end = clock + seconds - 1e-9;
        while (clock < end)
            feed(a, period);
    }
    std::vector<std::string> words() const
    {
        std::vector<std::string> w;
        for (const auto &s : said)
            w.push_back(s.second);
        return w;
    }
};

const Change cut_left = [](OCGuidanceAnalysis &a) { a.cut[OC_EDGE_LEFT] = true; };
const Change cut_right = [](OCGuidanceAnalysis &a) { a.cut[OC_EDGE_RIGHT] = true; };
const Change cut_top = [](OCGuidanceAnalysis &a) { a.cut[OC_EDGE_TOP] = true; };
const Change cut_bottom = [](OCGuidanceAnalysis &a) { a.cut[OC_EDGE_BOTTOM] = true; };
const Change small = [](OCGuidanceAnalysis &a) { a.coverage = 0.1f; };
const Change huge = [](OCGuidanceAnalysis &a) { a.coverage = 0.9f; };
const Change slanted = [](OCGuidanceAnalysis &a) { a.tilt = 1.3f; };
const Change blurred = [](OCGuidanceAnalysis &a) { a.sharpness = 5.0f; };
const Change dark = [](OCGuidanceAnalysis &a) { a.light = 0.1f; };
const Change glaring = [](OCGuidanceAnalysis &a) { a.glare = 0.05f; };

OCGuidanceAnalysis posed(std::initializer_list<Change> changes)
{
    OCGuidanceAnalysis a = good_page();
    for (const Change &c : changes)
        c(a);
    return a;
}

} // namespace

// Every pose flaw has its word, said at the second analysis that shows it, not at the first; and
// where flaws come together the most urgent one is said: cut edge, distance, tilt, blur, light.
TEST(GuidanceHints, EachPoseItsHintInPriorityOrder)
{
    struct Case {
        const char *name;
        OCGuidanceAnalysis analysis;
        const char *word;
    };
    const Case cases[] = {
        {"cut left", posed({cut_left}), "move_left"},
        {"cut right", posed({cut_right}), "move_right"},
        {"cut top", posed({cut_top}), "move_up"},
        {"cut bottom", posed({cut_bottom}), "move_down"},
        {"cut left and right", posed({cut_left, cut_right}), "farther"},
        {"cut top and bottom", posed({cut_top, cut_bottom}), "farther"},
        {"small", posed({small}), "closer"},
        {"huge", posed({huge}), "farther"},
        {"slanted", posed({slanted}), "tilt"},
        {"blurred", posed({blurred}), "hold_still"},
        {"dark", posed({dark}), "too_dark"},
        {"glaring", posed({glaring}), "glare"},
        {"cut beats all", posed({cut_top, small, slanted, blurred, dark, glaring}), "move_up"},
        {"distance beats tilt", posed({small, slanted, blurred, dark}), "closer"},
        {"tilt beats blur", posed({slanted, blurred, dark, glaring}), "tilt"},
        {"blur beats light", posed({blurred, dark, glaring}), "hold_still"},
        {"dark beats glare", posed({dark, glaring}), "too_dark"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Aiming run;
        EXPECT_EQ(run.feed(c.analysis), std::nullopt);
        const std::optional<OCHint> hint = run.feed(c.analysis);
        ASSERT_TRUE(hint);
        EXPECT_STREQ(oc_hint_word(*hint), c.word);
    }
}

// A state that changes at every analysis is never said; the same hint is said again only after
// 2 s, however long the flaw lasts, while another hint may follow at once.
TEST(GuidanceHints, HoldForTwoAndNoRepeatWithinTwoSeconds)
{
    Aiming flicker;
    for (int i = 0; i < 30; i++)
        flicker.feed(posed({i % 2 ? cut_left : cut_right}));
    EXPECT_TRUE(flicker.said.empty()) << flicker.words().size();

    Aiming run;
    run.feed_for(5.0, posed({cut_left}));
    ASSERT_EQ(run.words(), (std::vector<std::string>{"move_left", "move_left", "move_left"}));
    for (size_t i = 1; i < run.said.size(); i++)
        EXPECT_GE(run.said[i].first - run.said[i - 1].first, 2.0 - 1e-9);

    run.said.clear();
    run.feed_for(0.2, posed({cut_top}));
    EXPECT_EQ(run.words(), (std::vector<std::string>{"move_up"}));
}

// Hints made 2 s apart may reach the main loop together when it was busy: the gate where they
// are sent keeps the same word 2 s apart (and a little more, for the listener) as it goes out,
// while other words pass.
TEST(GuidanceHints, GateKeepsRepeatsApartWhereTheyAreSent)
{
    double t = 10.0;
    OCHintGate gate([&t] { return t; });
    struct Case {
        double at;
        OCHint hint;
        bool passes;
    };
    const Case cases[] = {
        {10.00, OCHint::move_up, true},   {10.02, OCHint::move_up, false},
        {10.03, OCHint::move_left, true}, {12.00, OCHint::move_up, false},
        {12.25, OCHint::move_up, true},   {12.30, OCHint::ready, true},
        {12.31, OCHint::ready, false},
    };
    for (const Case &c : cases) {
        t = c.at;
        EXPECT_EQ(gate.pass(c.hint), c.passes) << c.at << " " << oc_hint_word(c.hint);
    }
}

// With no page confidently in view nothing is said: no aiming word for a doubtful page, and
// "no_page" only once a page was seen or 5 s have passed, at most once every 5 s.
TEST(GuidanceHints, SilenceWithoutAPage)
{
    Aiming run;
    OCGuidanceAnalysis doubtful = posed({cut_left, small});
    doubtful.confidence = 0.3f;
    run.feed_for(2.0, doubtful);
    run.feed_for(2.9, no_page());
    EXPECT_TRUE(run.said.empty()) << run.words()[0];
    run.feed_for(11.0, no_page());
    ASSERT_EQ(run.words(), (std::vector<std::string>{"no_page", "no_page", "no_page"}));
    EXPECT_GE(run.said[1].first - run.said[0].first, 5.0 - 1e-9);

    // A page seen, then lost: "no_page" without the start's grace.
    Aiming lost;
    lost.feed_for(0.3, posed({small}));
    lost.said.clear();
    lost.feed_for(0.3, no_page());
    EXPECT_EQ(lost.words(), (std::vector<std::string>{"no_page"}));
}

// "ready" once the page has been good and steady for half a second, and only once; again after
// the page was lost, moved to a new pose, or the guidance was told it may say it again.
TEST(GuidanceHints, ReadyOnce)
{
    Aiming run;
    run.feed_for(0.45, good_page());
    EXPECT_TRUE(run.said.empty());
    run.feed_for(5.0, good_page());
    ASSERT_EQ(run.words(), (std::vector<std::string>{"ready"}));
    EXPECT_GE(run.said[0].first, 100.5 - 1e-9);

    run.said.clear();
    run.feed_for(0.3, no_page());
    run.feed_for(1.0, good_page());
    EXPECT_EQ(run.words(), (std::vector<std::string>{"no_page", "ready"}));

    run.said.clear();
    for (int i = 0; i <= 8; i++) // slides a quarter of the frame, 40 pixels at a time
        run.feed(good_page(i * 40.0f));
    run.feed_for(1.0, good_page(320.0f));
    EXPECT_EQ(run.words(), (std::vector<std::string>{"hold_still", "ready"}));

    run.said.clear();
    run.guidance.rearm_ready();
    run.feed_for(0.3, good_page(320.0f));
    EXPECT_EQ(run.words(), (std::vector<std::string>{"ready"}));
}

// A page that jumps about between analyses is not steady: "hold_still", never "ready".
TEST(GuidanceHints, ShakyPageIsNotReady)
{
    Aiming run;
    for (int i = 0; i < 20; i++)
        run.feed(good_page(i % 2 ? 40.0f : 0.0f));
    EXPECT_EQ(run.words(), (std::vector<std::string>{"hold_still"}));
}
