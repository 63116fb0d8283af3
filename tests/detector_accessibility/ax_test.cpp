#include "detector/accessibility/ax.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "trees.hpp"

namespace quinsely::detector::accessibility {
namespace {

using platform::Accessibility;
using platform::AxElement;
using namespace testing;

std::vector<std::string> titles_of(const Accessibility& ax, const std::vector<AxElement>& found) {
    std::vector<std::string> titles;
    for (const auto& element : found)
        titles.push_back(ax::string(ax, element, "AXTitle").value_or("?"));
    return titles;
}

TEST(Ax, ReadsTextsAndElementListsAndNothingOfAnotherType) {
    auto numeric = node({"AXButton"});
    numeric->attributes.emplace_back("AXTitle", 42.0);
    numeric->attributes.emplace_back("AXEnabled", true);
    auto label = node({"AXStaticText", "Jane", "bad \xff byte", {numeric}});
    const auto desktop = desktop_of(app_with_tree({label}));
    const Accessibility ax(desktop);
    const auto app = ax.application(42);

    const auto children = ax::elements(ax, app, "AXChildren");
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(ax::string(ax, app, "AXRole"), "AXApplication");
    EXPECT_EQ(ax::string(ax, app, "AXTitle"), "Meeting App");
    EXPECT_EQ(ax::string(ax, children[0], "AXTitle"), "Jane");
    EXPECT_EQ(ax::string(ax, children[0], "AXDescription"), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(ax::string(ax, children[0], "AXChildren"), std::nullopt) << "a list is not text";
    EXPECT_TRUE(ax::elements(ax, children[0], "AXTitle").empty()) << "text is not a list";
    EXPECT_TRUE(ax::elements(ax, children[0], "AXNothing").empty());
    EXPECT_EQ(ax::value(ax, children[0], "AXNothing"), std::nullopt);

    const auto button = ax::elements(ax, children[0], "AXChildren");
    ASSERT_EQ(button.size(), 1u);
    EXPECT_EQ(ax::string(ax, button[0], "AXTitle"), std::nullopt) << "a number is not text";
    EXPECT_EQ(ax::value(ax, button[0], "AXTitle"), platform::AxValue(42.0));
    EXPECT_EQ(ax::string(ax, button[0], "AXRole"), "AXButton");
}

TEST(Ax, StaleElementsClosedWindowsAndMissingProcessesAreNotLive) {
    auto model =
        app_with_tree({node({"AXGroup", "kept"}), node({"AXGroup", "gone", {}, {}, true})});
    model.apps.push_back(platform::App{.pid = 7, .name = "Zoom", .bundle_id = "us.zoom.xos"});
    model.windows.push_back(platform::Window{.id = 70, .title = "Zoom Meeting", .owner_pid = 7});
    const auto desktop = desktop_of(model);
    const Accessibility ax(desktop);

    const auto children = ax::elements(ax, ax.application(42), "AXChildren");
    ASSERT_EQ(children.size(), 2u);
    EXPECT_TRUE(ax::is_live(ax, children[0]));
    EXPECT_FALSE(ax::is_live(ax, children[1]));
    EXPECT_EQ(ax::string(ax, children[1], "AXTitle"), std::nullopt);
    EXPECT_FALSE(ax::is_live(ax, ax.application(999)));
    EXPECT_TRUE(ax::elements(ax, ax.application(999), "AXWindows").empty());

    const auto windows = ax::elements(ax, ax.application(7), "AXWindows");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(ax::string(ax, windows[0], "AXTitle"), "Zoom Meeting");
    desktop->remove_window(70);
    EXPECT_FALSE(ax::is_live(ax, windows[0])) << "the window closed under the handle";
    EXPECT_EQ(ax::string(ax, windows[0], "AXTitle"), std::nullopt);

    desktop->update([](platform::DesktopModel& m) { m.permissions.accessibility = false; });
    EXPECT_FALSE(ax::is_live(ax, children[0])) << "nothing is readable without trust";
    EXPECT_TRUE(ax::elements(ax, ax.application(42), "AXChildren").empty());
}

// root children: "a" (group) → "web 2" (web area) → "inner" (web area, never
// reached); "b" (group) → "c" (group) → "web 3"; "dead" (stale group) →
// "hidden" (web area); "web 1" (web area, a child of the root).
platform::DesktopModel web_area_tree() {
    auto inner = node({"AXWebArea", "inner"});
    auto web2 = node({"AXWebArea", "web 2", {}, {inner}});
    auto web3 = node({"AXWebArea", "web 3"});
    auto hidden = node({"AXWebArea", "hidden"});
    return app_with_tree({node({"AXGroup", "a", {}, {web2}}),
                          node({"AXGroup", "b", {}, {node({"AXGroup", "c", {}, {web3}})}}),
                          node({"AXGroup", "dead", {}, {hidden}, true}),
                          node({"AXWebArea", "web 1"})});
}

TEST(Ax, CollectFindsWebAreasWithinTheDepthWithoutLookingInsideThem) {
    const auto desktop = desktop_of(web_area_tree());
    const Accessibility ax(desktop);
    const struct {
        unsigned depth;
        std::vector<std::string> found;
    } cases[] = {
        {0, {"web 1"}},  // the root's children only
        {1, {"web 2", "web 1"}},
        {2, {"web 2", "web 3", "web 1"}},
        {15, {"web 2", "web 3", "web 1"}},
    };
    for (const auto& c : cases) {
        std::vector<AxElement> found;
        ax::collect(ax, ax.application(42), c.depth, found);
        EXPECT_EQ(titles_of(ax, found), c.found) << "depth " << c.depth;
    }
}

TEST(Ax, CollectAppendsToWhatTheListHolds) {
    const auto desktop = desktop_of(web_area_tree());
    const Accessibility ax(desktop);
    std::vector<AxElement> found{ax.application(42)};
    ax::collect(ax, ax.application(42), 0, found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(found[0].is_application());
}

TEST(Ax, CollectOnACyclicTreeStopsAtItsDepth) {
    // A group that lists itself among its children, as a broken interface can.
    auto loop = node({"AXGroup", "loop", {}, {node({"AXWebArea", "web"})}});
    loop->children.push_back(loop);
    {
        const auto desktop = desktop_of(app_with_tree({loop}));
        const Accessibility ax(desktop);
        std::vector<AxElement> found;
        ax::collect(ax, ax.application(42), 15, found);
        // The group is examined at the root's children and 15 levels below
        // them; each of the 15 visits inside it finds the web area again.
        EXPECT_EQ(found.size(), 15u);
    }
    loop->children.clear();  // lets the cycle go
}

TEST(Ax, CatchPanicTurnsAnExceptionIntoNothing) {
    EXPECT_EQ(ax::catch_panic([] { return 5; }), 5);
    EXPECT_EQ(ax::catch_panic([]() -> int { throw std::logic_error("stale reference"); }),
              std::nullopt);
    EXPECT_EQ(ax::catch_panic([]() -> std::vector<std::string> { throw 7; }), std::nullopt);
}

}  // namespace
}  // namespace quinsely::detector::accessibility
