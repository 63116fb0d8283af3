/*
 * Checks how DesktopModel is built: the built-in default, loading the example JSON file, filling
 * absent keys with defaults, keeping extra accessibility attributes typed, and refusing bad input
 * with a message that names the offending place. parse_desktop_model takes JSON text and
 * load_desktop_model reads a file first. Both return either the model or an Error whose text the
 * tests compare exactly or by prefix.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/desktop_model_json.hpp"

namespace quinsely::platform {
namespace {

// The default model is a single 1920x1080 display with id 1 at the origin, no windows or apps, and
// default permissions, which include an authorised microphone.
TEST(DesktopModel, BuiltInDefaultIsOneFullHdDisplayWithEverythingGranted) {
    const auto model = DesktopModel::builtin_default();
    ASSERT_EQ(model.displays.size(), 1u);
    EXPECT_EQ(model.displays[0], (Display{1, 1920, 1080, Rect{0, 0, 1920, 1080}, false}));
    EXPECT_TRUE(model.windows.empty());
    EXPECT_TRUE(model.apps.empty());
    EXPECT_EQ(model.permissions, PermissionStates{});
    EXPECT_EQ(model.permissions.microphone, MicrophoneAuthorization::Authorized);
    EXPECT_FALSE(model.opener_os_error);
}

TEST(DesktopModel, ExampleFileLoadsWithEveryKindOfEntry) {
    // The path is joined at compile time from QUINSELY_SOURCE_DIR, so the example is read from the
    // source tree.
    auto model =
        load_desktop_model(QUINSELY_SOURCE_DIR "/resources/simulated-desktop/meeting.json");
    ASSERT_TRUE(model) << model.error().text();
    ASSERT_EQ(model->displays.size(), 2u);
    EXPECT_EQ(model->displays[0].frame, (Rect{0, 0, 1920, 1080}));  // defaulted from the size
    EXPECT_EQ(model->displays[1].frame, (Rect{1920, 0, 2560, 1440}));

    ASSERT_EQ(model->windows.size(), 4u);
    const auto& zoom = model->windows[0];
    EXPECT_EQ(zoom.id, 101u);
    EXPECT_EQ(zoom.title, "Zoom Meeting");
    EXPECT_EQ(zoom.owner_pid, 501);
    EXPECT_TRUE(zoom.on_screen);
    ASSERT_EQ(zoom.accessibility.size(), 1u);
    // Accessibility elements and their children are held through pointers, hence the dereferences.
    const auto& group = *zoom.accessibility[0];
    EXPECT_EQ(group.role, "AXGroup");
    ASSERT_EQ(group.children.size(), 3u);
    EXPECT_EQ(group.children[1]->description, "John Smith, muted");
    EXPECT_TRUE(group.children[2]->stale);
    EXPECT_EQ(model->windows[2].layer, 25);
    // owner_pid is optional, and this window has none.
    EXPECT_FALSE(model->windows[2].owner_pid);
    EXPECT_FALSE(model->windows[3].on_screen);

    ASSERT_EQ(model->apps.size(), 3u);
    const auto& chrome = model->apps[1];
    EXPECT_EQ(chrome.bundle_id, "com.google.Chrome");
    EXPECT_TRUE(chrome.active);
    EXPECT_EQ(chrome.front_tab_url, "https://meet.google.com/abc-defg-hij");
    ASSERT_TRUE(chrome.accessibility);
    EXPECT_EQ((*chrome.accessibility)[0]->children[0]->role, "AXWebArea");
    EXPECT_FALSE(model->apps[0].accessibility);  // derived from its windows
}

TEST(DesktopModel, AbsentKeysTakeDefaultsAndNullTitlesDifferFromEmpty) {
    auto model = parse_desktop_model(R"({
        "windows": [
            {"id": 1, "frame": {"width": 10, "height": 10}},
            {"id": 2, "title": null, "frame": {}},
            {"id": 3, "title": "", "frame": {}, "ownerPid": -4}
        ],
        "apps": [{"pid": 9}],
        "permissions": {"microphone": "notDetermined"},
        "capture": {"rejectMicrophoneOutput": true, "startError": "busy"},
        "openerOsError": 2
    })");
    ASSERT_TRUE(model) << model.error().text();
    EXPECT_EQ(model->displays.size(), 1u);  // "displays" absent: the default display
    // A missing title key and a null title both give an absent title, while an empty string stays
    // present and empty.
    EXPECT_FALSE(model->windows[0].title);
    EXPECT_FALSE(model->windows[1].title);
    EXPECT_EQ(model->windows[2].title, "");
    // Negative pids are kept as given.
    EXPECT_EQ(model->windows[2].owner_pid, -4);
    EXPECT_FALSE(model->apps[0].name);
    EXPECT_FALSE(model->apps[0].bundle_id);
    EXPECT_EQ(model->permissions.microphone, MicrophoneAuthorization::NotDetermined);
    EXPECT_TRUE(model->permissions.screen_recording);
    EXPECT_TRUE(model->capture_faults.reject_microphone_output);
    EXPECT_EQ(model->capture_faults.start_error, "busy");
    EXPECT_EQ(model->opener_os_error, 2);

    // An explicit empty displays array gives no displays, unlike an absent key, which gives the
    // default one.
    auto none = parse_desktop_model(R"({"displays": []})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->displays.empty());
}

TEST(DesktopModel, ExtraAttributesKeepTheirTypes) {
    auto model = parse_desktop_model(R"({"apps": [{"pid": 1, "accessibility": [
        {"role": "AXCell", "attributes": {"AXTitle": 42, "AXEnabled": false, "AXHelp": "hi"}}
    ]}]})");
    ASSERT_TRUE(model) << model.error().text();
    const auto& attributes = (*model->apps[0].accessibility)[0]->attributes;
    ASSERT_EQ(attributes.size(), 3u);
    // Object keys come back in byte order.
    EXPECT_EQ(attributes[0].first, "AXEnabled");
    // AXEnabled, AXHelp and AXTitle sort to 0, 1 and 2, so the bool, the text and the number land
    // in that order; JSON numbers come back as double.
    EXPECT_EQ(std::get<bool>(attributes[0].second), false);
    EXPECT_EQ(std::get<std::string>(attributes[1].second), "hi");
    EXPECT_EQ(std::get<double>(attributes[2].second), 42.0);
}

// One rejection case: the test name, the JSON text and the exact error text expected.
struct BadFile {
    const char* name;
    const char* json;
    const char* error;
};

class DesktopModelRejects : public ::testing::TestWithParam<BadFile> {};

// Error texts start with a path such as windows[0].frame.x that names where parsing failed.
TEST_P(DesktopModelRejects, WithTheOffendingPlace) {
    auto model = parse_desktop_model(GetParam().json);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().text(), GetParam().error);
}

// 4294967296 is one past the unsigned 32-bit range and 2147483648 one past the signed 32-bit
// range; a duplicate is reported at the index of its second occurrence.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopModelRejects,
    ::testing::Values(
        BadFile{"NotAnObject", R"([])", "desktop: expected an object"},
        BadFile{"UnknownTopLevelKey", R"({"window": []})", "desktop: unknown key \"window\""},
        BadFile{"DisplaysNotAnArray", R"({"displays": {}})", "displays: expected an array"},
        BadFile{"DisplayWithoutId", R"({"displays": [{"width": 1, "height": 1}]})",
                "displays[0].id: missing"},
        BadFile{"DisplayOfZeroWidth", R"({"displays": [{"id": 1, "width": 0, "height": 1}]})",
                "displays[0]: width and height must be at least 1"},
        BadFile{"NegativeDisplayId", R"({"displays": [{"id": -1, "width": 1, "height": 1}]})",
                "displays[0].id: expected an unsigned 32-bit integer"},
        BadFile{"WindowIdBeyond32Bits", R"({"windows": [{"id": 4294967296, "frame": {}}]})",
                "windows[0].id: expected an unsigned 32-bit integer"},
        BadFile{"FractionalWindowId", R"({"windows": [{"id": 1.5, "frame": {}}]})",
                "windows[0].id: expected an unsigned 32-bit integer"},
        BadFile{"WindowWithoutFrame", R"({"windows": [{"id": 1}]})", "windows[0].frame: missing"},
        BadFile{"UnknownFrameKey", R"({"windows": [{"id": 1, "frame": {"w": 1}}]})",
                "windows[0].frame: unknown key \"w\""},
        BadFile{"FrameXAsText", R"({"windows": [{"id": 1, "frame": {"x": "0"}}]})",
                "windows[0].frame.x: expected a number"},
        BadFile{"OwnerPidBeyond31Bits",
                R"({"windows": [{"id": 1, "frame": {}, "ownerPid": 2147483648}]})",
                "windows[0].ownerPid: expected a signed 32-bit integer"},
        BadFile{"TitleAsNumber", R"({"windows": [{"id": 1, "frame": {}, "title": 5}]})",
                "windows[0].title: expected a text"},
        BadFile{"WindowIdTwice", R"({"windows": [{"id": 1, "frame": {}}, {"id": 1, "frame": {}}]})",
                "windows[1]: window id 1 appears twice"},
        BadFile{"AppPidTwice", R"({"apps": [{"pid": 3}, {"pid": 3}]})",
                "apps[1]: pid 3 appears twice"},
        BadFile{"ActiveAsText", R"({"apps": [{"pid": 3, "active": "yes"}]})",
                "apps[0].active: expected true or false"},
        BadFile{"AccessibilityWithoutRole",
                R"({"apps": [{"pid": 3, "accessibility": [{"title": "x"}]}]})",
                "apps[0].accessibility[0].role: missing"},
        BadFile{
            "ListAttribute",
            R"({"apps": [{"pid": 3, "accessibility": [{"role": "A", "children": [{"role": "B", "attributes": {"AXList": []}}]}]}]})",
            "apps[0].accessibility[0].children[0].attributes.AXList: expected a text, number, true "
            "or false"},
        BadFile{"UnknownMicrophoneState", R"({"permissions": {"microphone": "yes"}})",
                "permissions.microphone: expected \"notDetermined\", \"restricted\", \"denied\" or "
                "\"authorized\""},
        BadFile{"StartErrorAsNumber", R"({"capture": {"startError": 1}})",
                "capture.startError: expected a text"}),
    [](const auto& info) { return std::string(info.param.name); });

// Syntax errors carry an "invalid JSON: " prefix; an unreadable file gives the path plus the
// operating system's message and error code.
TEST(DesktopModel, BrokenJsonAndMissingFilesAreClearErrors) {
    auto broken = parse_desktop_model(R"({"displays": [)");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("invalid JSON: ")) << broken.error().text();

    auto missing = load_desktop_model("/nonexistent/desktop.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "cannot read /nonexistent/desktop.json: No such file or directory (os error 2)");
}

TEST(DesktopModel, DeeplyNestedElementsAreRefusedNotRecursedForever) {
    std::string element = R"({"role": "AXGroup"})";
    // 150 wrappers around the innermost element give 151 nested levels, past the 100-level limit
    // that the error text states.
    for (int i = 0; i < 150; ++i) element = R"({"role": "AXGroup", "children": [)" + element + "]}";
    auto model =
        parse_desktop_model(R"({"apps": [{"pid": 1, "accessibility": [)" + element + "]}]}");
    ASSERT_FALSE(model);
    // find rather than an equality check, so only the limit phrase has to appear somewhere in the
    // text.
    EXPECT_NE(model.error().text().find("elements nest deeper than 100 levels"), std::string::npos);
}

}  // namespace
}  // namespace quinsely::platform
