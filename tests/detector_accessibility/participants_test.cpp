/*
 * Checks how meeting participants are read from Accessibility trees. strategy_for picks a reading
 * strategy from the platform and app names. normalize_person_name and slack_profile_name turn
 * element texts into names or reject them. extract_participants walks a simulated desktop's tree
 * for one pid with the chosen strategy. The Extraction fixture builds that desktop from a
 * DesktopModel made by the trees helpers, and the cases cover depth limits, the fifty-name stop,
 * web areas, read budgets, cycles, unreadable processes and logging.
 */
#include "detector/participants.hpp"

#include <gtest/gtest.h>

#include "detector/accessibility/participants.hpp"
#include "logging/install.hpp"
#include "trees.hpp"

namespace quinsely::detector {
namespace {

using accessibility::testing::app_with_tree;
using accessibility::testing::chain;
using accessibility::testing::desktop_of;
using accessibility::testing::node;
using accessibility::testing::person;
using platform::Accessibility;

// Only the exact platform "slack" selects SlackProfiles, whatever the app, so "Slack" falls back
// to Native. A browser is recognised by app name regardless of case, as "MICROSOFT EDGE" shows.
// Every other pairing reads natively.
TEST(StrategyFor, SlackByPlatformThenBrowsersByNameElseNative) {
    const struct {
        std::string platform;
        std::string app;
        ParticipantStrategy strategy;
    } cases[] = {
        {"slack", "Google Chrome", ParticipantStrategy::SlackProfiles},
        {"slack", "Slack", ParticipantStrategy::SlackProfiles},
        {"Slack", "Slack", ParticipantStrategy::Native},
        {"google-meet", "Google Chrome", ParticipantStrategy::Browser},
        {"teams", "MICROSOFT EDGE", ParticipantStrategy::Browser},
        {"facetime", "FaceTime", ParticipantStrategy::Native},
        {"teams", "Microsoft Teams", ParticipantStrategy::Native},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strategy_for(c.platform, c.app), c.strategy) << c.platform << " / " << c.app;
    }
}

// Texts are trimmed, including the no-break space. One trailing role in parentheses is dropped,
// with any case and inner spaces; "(Guest) (Host)" keeps "(Guest)". "You (X)" and "me (X)" yield
// X. Length counts characters, not bytes: "李" is rejected while "李小龍" is kept. Digits, interface
// phrases in any case, and a bare role all give nothing, but "Muted Jane" survives because only
// whole interface texts are refused.
TEST(NormalizePersonName, KeepsNamesAndDropsInterfaceTexts) {
    // Fifty characters is the longest name kept; the 51-character case just below is rejected.
    const std::string fifty(50, 'a');
    const struct {
        std::string text;
        std::optional<std::string> name;
    } cases[] = {
        {"Jane Doe", "Jane Doe"},
        {"  Jane Doe \u00a0", "Jane Doe"},
        {"Jane Doe (Host)", "Jane Doe"},
        {"Jane Doe (co-host)", "Jane Doe"},
        {"Jane Doe (YOU)", "Jane Doe"},
        {"Jane Doe ( Presenter )", "Jane Doe"},
        {"You (Jane Doe)", "Jane Doe"},
        {"me ( Jane Doe )", "Jane Doe"},
        {"Jane Doe (External)", "Jane Doe (External)"},
        {"Jane Doe (Guest) (Host)", "Jane Doe (Guest)"},
        {"Jane Doe)", "Jane Doe)"},
        {"(Host)", std::nullopt},
        {"Me (Host)", std::nullopt},
        {"J", std::nullopt},
        {std::string(51, 'a'), std::nullopt},
        {fifty, fifty},
        {"Zoë Ångström", "Zoë Ångström"},
        {"李", std::nullopt},
        {"李小龍", "李小龍"},
        {"Jane 2", std::nullopt},
        {"Dr. J", "Dr. J"},
        {"...", std::nullopt},
        {"A.B.C.", "A.B.C."},
        {"A.B.C.D..", std::nullopt},
        {"Mute", std::nullopt},
        {"PARTICIPANTS", std::nullopt},
        {"Raise Hand", std::nullopt},
        {"Waiting for host", std::nullopt},
        {"Participant list", std::nullopt},
        {"Turn off camera", std::nullopt},
        {"Muted Jane", "Muted Jane"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_person_name(c.text), c.name) << c.text;
}

// Three shapes are accepted: "<name> View profile" (name trimmed), "View <name>'s profile" and
// "View <name>' profile". Matching is case-sensitive and needs the ASCII apostrophe. An empty
// name, including one left by a leading space, gives nothing. The name is not cleaned, so "42"
// passes.
TEST(SlackProfileName, ReadsTheThreeProfileTextShapesOnly) {
    const struct {
        std::string text;
        std::optional<std::string> name;
    } cases[] = {
        {"Jane Doe View profile", "Jane Doe"},
        {"  Jane Doe   View profile", "Jane Doe"},
        {"View Jane Doe's profile", "Jane Doe"},
        {"View James' profile", "James"},
        {"View profile", std::nullopt},
        {"View ' profile", std::nullopt},
        {"View 's profile", std::nullopt},
        {" View profile", std::nullopt},
        {"Jane Doe View Profile", std::nullopt},
        {"View Jane Doe\u2019s profile", std::nullopt},
        {"View 42's profile", "42"},  // not cleaned
        {"view Jane's profile", std::nullopt},
        {"Jane", std::nullopt},
        {"Jane Doe", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(slack_profile_name(c.text), c.name) << c.text;
}

// desktop_ keeps the simulated desktop alive for the whole test. The default pid 42 matches the
// pid app_with_tree gives its app.
class Extraction : public ::testing::Test {
  protected:
    std::vector<std::string> extract(const platform::DesktopModel& model,
                                     ParticipantStrategy strategy, std::int32_t pid = 42) {
        desktop_ = desktop_of(model);
        return accessibility::extract_participants(pid, strategy, Accessibility(desktop_));
    }
    std::shared_ptr<platform::SimulatedDesktop> desktop_;
};

// "John Smith" comes from the button's description, cut at the first comma. The text field is not
// read. The image repeats "Jane Doe" and adds nothing, while "jane doe" differs in case and is
// kept. The stale group yields neither its title nor its child. The untitled row is entered, so
// its cell is read.
TEST_F(Extraction, NativeReadsPersonRolesTitleThenDescriptionOnce) {
    const auto names = extract(
        app_with_tree({node(
            {"AXWindow",
             "Zoom Meeting",
             std::nullopt,
             {node({"AXStaticText", "Jane Doe (Host)"}),
              node({"AXButton", std::nullopt, "John Smith, muted, video off"}),
              node({"AXTextField", "Not A Person", "Nor This"}),
              node({"AXImage", "Jane Doe", "Jane Doe"}), node({"AXCell", "jane doe"}),
              node({"AXGroup", "Ada Lovelace", "Mute"}),
              node({"AXGroup",
                    "Gone Person",
                    std::nullopt,
                    {node({"AXCell", "Below Stale"})},
                    true}),
              node({"AXRow", std::nullopt, std::nullopt, {node({"AXCell", "Grace Hopper"})}})}})}),
        ParticipantStrategy::Native);
    EXPECT_EQ(names, (std::vector<std::string>{"Jane Doe", "John Smith", "jane doe", "Ada Lovelace",
                                               "Grace Hopper"}));
}

// Native reads a leaf at depth 20 but not 21; SlackProfiles reads at 25 but not 26.
TEST_F(Extraction, DepthLimitsPerStrategy) {
    // The application element is depth 0; a chain of n groups puts its leaf at depth n + 1.
    const auto leaf_at = [](int depth, std::string role, std::string text) {
        // chain(depth - 1) places depth - 1 groups at depths 1 to depth - 1, so the leaf lands
        // exactly at `depth`. For example, leaf_at(20) puts the leaf at depth 20.
        return app_with_tree({chain(depth - 1, node({std::move(role), std::move(text)}))});
    };
    EXPECT_EQ(extract(leaf_at(20, "AXStaticText", "Deep Name"), ParticipantStrategy::Native),
              std::vector<std::string>{"Deep Name"});
    EXPECT_TRUE(
        extract(leaf_at(21, "AXStaticText", "Too Deep"), ParticipantStrategy::Native).empty());
    EXPECT_EQ(
        extract(leaf_at(25, "AXGroup", "Jane View profile"), ParticipantStrategy::SlackProfiles),
        std::vector<std::string>{"Jane"});
    EXPECT_TRUE(
        extract(leaf_at(26, "AXGroup", "Jane View profile"), ParticipantStrategy::SlackProfiles)
            .empty());
}

// The stop is checked before entering an element, not per name. The 49 texts give 49 names, then
// the button yields both its title and its description (cut at the comma), reaching 51. The last
// text is never entered.
TEST_F(Extraction, StopsEnteringElementsAtFiftyNames) {
    std::vector<platform::AxNodePtr> children;
    for (int i = 0; i < 49; ++i) children.push_back(node({"AXStaticText", person(i)}));
    children.push_back(node({"AXButton", person(49), person(50) + ", speaking"}));
    children.push_back(node({"AXStaticText", person(51)}));
    const auto names = extract(app_with_tree(std::move(children)), ParticipantStrategy::Native);
    ASSERT_EQ(names.size(), 51u);
    EXPECT_EQ(names[49], person(49));
    EXPECT_EQ(names[50], person(50));
}

// The window sits at depth 1, so meet lands at depth 15 and is found, while the second web area
// lands at depth 17 and is not. The toolbar text outside any web area is ignored. The button title
// and the image description (cut at the comma) both count.
TEST_F(Extraction, BrowserReadsOnlyInsideWebAreas) {
    auto meet = node(
        {"AXWebArea",
         "Meet",
         std::nullopt,
         {node({"AXButton", "Ada Lovelace"}),
          node({"AXImage", std::nullopt, "Grace Hopper, presenting"}),
          node({"AXWebArea", "Nested", std::nullopt, {node({"AXStaticText", "Nested Person"})}})}});
    auto window = node({"AXWindow",
                        "Weekly sync",
                        std::nullopt,
                        {node({"AXStaticText", "Toolbar Person"}), chain(13, meet),
                         chain(15, node({"AXWebArea",
                                         "Too deep",
                                         std::nullopt,
                                         {node({"AXCell", "Hidden Person"})}}))}});
    const auto names =
        extract(app_with_tree({window}, "Google Chrome"), ParticipantStrategy::Browser);
    // A web area is walked whole (nested ones included) but not searched for more.
    EXPECT_EQ(names, (std::vector<std::string>{"Ada Lovelace", "Grace Hopper", "Nested Person"}));
}

// The heading's title and the text inside it are skipped. The name nested in list and group is
// still reached.
TEST_F(Extraction, HeadingsAndWhatTheyHoldAreNotPeople) {
    auto page = node(
        {"AXWebArea",
         "Weekly sync",
         std::nullopt,
         {node({"AXHeading", "Weekly sync", std::nullopt, {node({"AXStaticText", "Weekly sync"})}}),
          node({"AXList",
                std::nullopt,
                std::nullopt,
                {node({"AXGroup",
                       std::nullopt,
                       std::nullopt,
                       {node({"AXStaticText", "Ada Lovelace"})}})}})}});
    EXPECT_EQ(
        extract(app_with_tree({node({"AXWindow", "Meet", std::nullopt, {page}})}, "Google Chrome"),
                ParticipantStrategy::Browser),
        std::vector<std::string>{"Ada Lovelace"});
}

// A read stops when its budget of elements or time is spent or a stop is
// asked for, keeping the names found so far.
TEST_F(Extraction, AReadEndsWithItsBudget) {
    std::vector<platform::AxNodePtr> rows;
    for (int i = 0; i < 30; ++i) rows.push_back(node({"AXStaticText", person(i)}));
    desktop_ = desktop_of(app_with_tree(std::move(rows)));
    // One Accessibility is shared by every read below, and each read walks the 30 texts afresh.
    const Accessibility ax(desktop_);
    auto clock = std::make_shared<runtime::ManualClock>(false);
    const auto read = [&](accessibility::ReadBudget budget) {
        return accessibility::extract_participants(42, ParticipantStrategy::Native, ax,
                                                   std::move(budget));
    };
    // The application element takes one of the elements.
    EXPECT_EQ(read(accessibility::ReadBudget(clock, {}, 12)).size(), 11u);
    EXPECT_EQ(read(accessibility::ReadBudget(clock)).size(), 30u);

    std::stop_source stop;
    stop.request_stop();
    // A stop requested before the read begins yields no names at all.
    EXPECT_TRUE(read(accessibility::ReadBudget(clock, stop.get_token())).empty());

    // Each look at the time finds 100 ms more: 500 ms are over before the fifth element.
    struct Ticking final : runtime::Clock {
        mutable Instant at{};
        Instant now() const override { return at += std::chrono::milliseconds(100); }
        WallTime wall_now() const override { return {}; }
        bool sleep_for(Duration, std::stop_token) override { return true; }
    };
    // kMaxElements keeps the element cap out of reach, so only the 500 ms limit ends this read.
    EXPECT_EQ(read(accessibility::ReadBudget(std::make_shared<Ticking>(), {},
                                             accessibility::ReadBudget::kMaxElements,
                                             std::chrono::milliseconds(500)))
                  .size(),
              3u);
}

// Any role is read, not just person roles. The link's title and description both give "Jane Doe",
// which appears once. Texts outside the three profile shapes, such as "Mute" or "Someone Else",
// give nothing.
TEST_F(Extraction, SlackReadsProfileTextsOfAnyRoleUncleaned) {
    const auto names = extract(
        app_with_tree(
            {node({"AXWindow",
                   "Huddle",
                   std::nullopt,
                   {node({"AXLink", "View Jane Doe's profile", "Jane Doe View profile"}),
                    node({"AXButton", "View James' profile"}), node({"AXStaticText", "Mute"}),
                    node({"AXGroup", "Someone Else"}), node({"AXButton", "View 42's profile"})}})},
            "Slack"),
        ParticipantStrategy::SlackProfiles);
    EXPECT_EQ(names, (std::vector<std::string>{"Jane Doe", "James", "42"}));
}

// The group lists itself as a child, so only the depth limit ends the walk, and "Jane Doe" is
// still reported once.
TEST_F(Extraction, CyclicTreesEndAtTheDepthLimit) {
    auto loop = node({"AXGroup", std::nullopt, std::nullopt, {node({"AXStaticText", "Jane Doe"})}});
    loop->children.push_back(loop);
    EXPECT_EQ(extract(app_with_tree({loop}), ParticipantStrategy::Native),
              std::vector<std::string>{"Jane Doe"});
    // The desktop's hold on the tree is dropped first. Clearing the children then breaks the
    // node's shared_ptr to itself, so it can be freed.
    desktop_.reset();
    loop->children.clear();
}

TEST_F(Extraction, UnreadableProcessesGiveNoNames) {
    auto model = app_with_tree({node({"AXStaticText", "Jane Doe"})});
    // No app has pid 4242, so the read finds nothing.
    EXPECT_TRUE(extract(model, ParticipantStrategy::Native, 4242).empty());
    model.permissions.accessibility = false;
    // With the accessibility permission off, the known pid 42 also gives nothing.
    EXPECT_TRUE(extract(model, ParticipantStrategy::Native).empty());
}

TEST_F(Extraction, LogsWhatItFoundAtDebug) {
    auto capture = log::install_capture(log::Level::Debug);
    extract(app_with_tree({node({"AXStaticText", "Jane Doe"}), node({"AXCell", "Ada"})}),
            ParticipantStrategy::Native);
    // The debug line gives the count and the names quoted in the order they were found.
    EXPECT_TRUE(capture.mentions(R"(Extracted 2 participant(s): ["Jane Doe", "Ada"])"));
    // Logging is removed so that later tests do not write into this capture.
    log::uninstall_logging();
}

}  // namespace
}  // namespace quinsely::detector
