/*
 * Tests the simulated Accessibility API over a desktop loaded from the meeting.json resource.
 * Elements are reached from an application pid, and each attribute read yields either a variant
 * value or an AxError. The tests cover windows derived from the window list versus configured
 * trees, and elements going stale when their window closes, is renamed or the model is reloaded.
 * They also cover reads failing while trust is off or after the process is gone. The `text` and
 * `elements` helpers flatten these results so that failures show readable values.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/desktop_model_json.hpp"
#include "platform/simulated/simulated_desktop.hpp"

namespace quinsely::platform {
namespace {

std::shared_ptr<SimulatedDesktop> example_desktop() {
    auto model =
        load_desktop_model(QUINSELY_SOURCE_DIR "/resources/simulated-desktop/meeting.json");
    // Throwing makes a missing or malformed resource fail the fixture's construction with the
    // loader's message.
    if (!model) throw std::runtime_error(model.error().text());
    return std::make_shared<SimulatedDesktop>(std::move(*model));
}

class AccessibilityTest : public ::testing::Test {
  protected:
    // Errors become "<error text>" and non-string values become "<not text>", so one string
    // comparison can check either a value or the kind of failure.
    std::string text(const AxElement& element, std::string_view name) {
        auto value = ax_.attribute(element, name);
        if (!value) return "<" + std::string(ax_error_text(value.error())) + ">";
        if (auto* s = std::get_if<std::string>(&*value)) return *s;
        return "<not text>";
    }
    // This returns empty both on error and on a non-list value, so an empty result alone does not
    // prove the element has no children.
    std::vector<AxElement> elements(const AxElement& element, std::string_view name) {
        auto value = ax_.attribute(element, name);
        if (!value) return {};
        auto* list = std::get_if<std::vector<AxElement>>(&*value);
        return list ? *list : std::vector<AxElement>{};
    }

    std::shared_ptr<SimulatedDesktop> desktop_ = example_desktop();
    // ax_ is declared after desktop_ and wraps that same desktop, so model updates made in a test
    // are seen by later reads.
    Accessibility ax_{desktop_};
};

TEST_F(AccessibilityTest, ApplicationElementDerivesItsWindowsFromTheWindowList) {
    const auto zoom = ax_.application(501);
    EXPECT_TRUE(zoom.is_application());
    EXPECT_EQ(text(zoom, "AXRole"), "AXApplication");
    EXPECT_EQ(text(zoom, "AXTitle"), "zoom.us");
    EXPECT_EQ(ax_.attribute_names(zoom).value(),
              (std::vector<std::string>{"AXRole", "AXTitle", "AXChildren", "AXWindows"}));

    const auto windows = elements(zoom, "AXWindows");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(text(windows[0], "AXRole"), "AXWindow");
    EXPECT_EQ(text(windows[0], "AXTitle"), "Zoom Meeting");
    // With no configured tree, an application's children are exactly its windows taken from the
    // window list.
    EXPECT_EQ(elements(zoom, "AXChildren"), windows);

    const auto group = elements(windows[0], "AXChildren").at(0);
    EXPECT_EQ(text(group, "AXDescription"), "Participants");
    // The group has a description but no title, so reading AXTitle reports unsupported rather than
    // an empty string.
    EXPECT_EQ(text(group, "AXTitle"), "<the attribute is not supported>");
    const auto people = elements(group, "AXChildren");
    ASSERT_EQ(people.size(), 3u);
    EXPECT_EQ(text(people[0], "AXTitle"), "Jane Doe (Host)");
    EXPECT_EQ(text(people[1], "AXDescription"), "John Smith, muted");
    EXPECT_TRUE(elements(people[0], "AXChildren").empty());
}

TEST_F(AccessibilityTest, ConfiguredTreeReplacesTheDerivedOne) {
    const auto chrome = ax_.application(777);
    const auto children = elements(chrome, "AXChildren");
    ASSERT_EQ(children.size(), 1u);
    // Here the configured tree supplies the children, and AXWindows still equals AXChildren.
    EXPECT_EQ(elements(chrome, "AXWindows"), children);
    const auto web_area = elements(children[0], "AXChildren").at(0);
    EXPECT_EQ(text(web_area, "AXRole"), "AXWebArea");
    EXPECT_EQ(text(elements(web_area, "AXChildren").at(1), "AXDescription"),
              "Grace Hopper, presenting");
}

TEST_F(AccessibilityTest, StaleElementsFailEveryReadWhileTheirSiblingsWork) {
    const auto people = elements(
        elements(elements(ax_.application(501), "AXWindows")[0], "AXChildren")[0], "AXChildren");
    const auto& gone = people[2];
    // In this resource, the third participant fails every read while its sibling people[1] still
    // answers.
    EXPECT_EQ(ax_.attribute_names(gone).error(), AxError::InvalidElement);
    EXPECT_EQ(ax_.attribute(gone, "AXTitle").error(), AxError::InvalidElement);
    EXPECT_EQ(ax_.attribute(gone, "AXRole").error(), AxError::InvalidElement);
    EXPECT_TRUE(ax_.attribute_names(people[1]));
}

TEST_F(AccessibilityTest, ElementsGoStaleWhenTheirWindowClosesButNotOnUnrelatedChanges) {
    const auto window = elements(ax_.application(501), "AXWindows").at(0);
    const auto group = elements(window, "AXChildren").at(0);

    // Neither a permission change nor a window owned by another pid invalidates elements already
    // read.
    desktop_->update(
        [](DesktopModel& m) { m.permissions.microphone = MicrophoneAuthorization::Denied; });
    desktop_->add_window(Window{.id = 55, .title = "Other", .owner_pid = 640});
    EXPECT_TRUE(ax_.attribute_names(window)) << "an unrelated change made the window stale";
    EXPECT_TRUE(ax_.attribute_names(group));

    // Removing window 101 invalidates both the window and its descendants, while the application
    // element stays readable.
    desktop_->remove_window(101);
    EXPECT_EQ(ax_.attribute_names(window).error(), AxError::InvalidElement);
    EXPECT_EQ(ax_.attribute(group, "AXDescription").error(), AxError::InvalidElement);
    EXPECT_TRUE(elements(ax_.application(501), "AXWindows").empty());
    // The application itself is still there.
    EXPECT_EQ(text(ax_.application(501), "AXTitle"), "zoom.us");
}

TEST_F(AccessibilityTest, RenamedWindowIsANewElement) {
    const auto window = elements(ax_.application(501), "AXWindows").at(0);
    auto renamed = *desktop_->snapshot()->window(101);
    renamed.title = "Zoom Meeting - 2 participants";
    // Re-adding window 101 under a new title makes the element read earlier invalid, even though
    // the id is unchanged.
    desktop_->add_window(renamed);
    EXPECT_EQ(ax_.attribute_names(window).error(), AxError::InvalidElement);
    EXPECT_EQ(text(elements(ax_.application(501), "AXWindows").at(0), "AXTitle"),
              "Zoom Meeting - 2 participants");
}

TEST_F(AccessibilityTest, ProcessesAndTrust) {
    // No application has pid 4242 in this model, so reads fail with CannotComplete rather than
    // InvalidElement.
    EXPECT_EQ(ax_.attribute_names(ax_.application(4242)).error(), AxError::CannotComplete);
    EXPECT_EQ(ax_.attribute(ax_.application(4242), "AXWindows").error(), AxError::CannotComplete);

    const auto window = elements(ax_.application(501), "AXWindows").at(0);
    // While trust is off, every read fails with NotTrusted; once trust returns, the old element
    // works again, so trust does not affect element validity.
    desktop_->update([](DesktopModel& m) { m.permissions.accessibility = false; });
    EXPECT_EQ(ax_.attribute_names(ax_.application(501)).error(), AxError::NotTrusted);
    EXPECT_EQ(ax_.attribute(window, "AXTitle").error(), AxError::NotTrusted);
    desktop_->update([](DesktopModel& m) { m.permissions.accessibility = true; });
    EXPECT_EQ(text(window, "AXTitle"), "Zoom Meeting") << "trust regained, element kept";

    // A process that quits takes its elements with it.
    desktop_->update(
        [](DesktopModel& m) { std::erase_if(m.apps, [](const App& a) { return a.pid == 501; }); });
    // Once the owning app is gone, reads fail with CannotComplete rather than InvalidElement.
    EXPECT_EQ(ax_.attribute(window, "AXTitle").error(), AxError::CannotComplete);
}

TEST(Accessibility, ExtraAttributesOverrideAndKeepTheirTypes) {
    auto node = std::make_shared<AxNode>();
    node->role = "AXCell";
    node->title = "Jane";
    // The extra AXTitle overrides the node's title and keeps its double type; the name list shows
    // AXTitle once, in its standard place before the extras.
    node->attributes = {
        {"AXTitle", 42.0}, {"AXEnabled", true}, {"AXIdentifier", std::string("p1")}};
    auto model = DesktopModel::builtin_default();
    model.apps.push_back(App{.pid = 5, .accessibility = std::vector<AxNodePtr>{node}});
    Accessibility ax(std::make_shared<SimulatedDesktop>(model));

    auto children = ax.attribute(ax.application(5), "AXChildren");
    const auto cell = std::get<std::vector<AxElement>>(*children).at(0);
    EXPECT_EQ(std::get<double>(*ax.attribute(cell, "AXTitle")), 42.0);
    EXPECT_EQ(std::get<bool>(*ax.attribute(cell, "AXEnabled")), true);
    EXPECT_EQ(std::get<std::string>(*ax.attribute(cell, "AXIdentifier")), "p1");
    EXPECT_EQ(ax.attribute(cell, "AXValue").error(), AxError::AttributeUnsupported);
    EXPECT_EQ(
        ax.attribute_names(cell).value(),
        (std::vector<std::string>{"AXRole", "AXTitle", "AXChildren", "AXEnabled", "AXIdentifier"}));
    // An application without a name has no title.
    auto nameless = ax.attribute(ax.application(5), "AXTitle");
    EXPECT_EQ(nameless.error(), AxError::AttributeUnsupported);
}

TEST(Accessibility, ReloadedFileRebuildsTheTree) {
    auto desktop = example_desktop();
    Accessibility ax(desktop);
    auto children =
        std::get<std::vector<AxElement>>(*ax.attribute(ax.application(777), "AXChildren"));
    // Replacing the model with the same file still invalidates elements read earlier, so validity
    // follows the model instance rather than its content.
    desktop->replace(
        *load_desktop_model(QUINSELY_SOURCE_DIR "/resources/simulated-desktop/meeting.json"));
    EXPECT_EQ(ax.attribute_names(children.at(0)).error(), AxError::InvalidElement);
}

}  // namespace
}  // namespace quinsely::platform
