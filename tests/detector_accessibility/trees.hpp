// Building simulated desktops with Accessibility trees for the detector's tests.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "detector/detected_capture.hpp"
#include "platform/accessibility.hpp"
#include "platform/desktop_model.hpp"
#include "platform/simulated/simulated_desktop.hpp"

namespace quinsely::detector {

// gtest finds PrintTo by argument-dependent lookup in WindowInfo's namespace, so failed
// expectations show the window's fields. A "-" stands for a missing pid, bundle id or url.
inline void PrintTo(const WindowInfo& w, std::ostream* out) {
    *out << "{" << w.app << " | " << w.title << " | pid " << (w.pid ? std::to_string(*w.pid) : "-")
         << " | " << w.bundle_id.value_or("-") << " | " << w.url.value_or("-") << "}";
}

}  // namespace quinsely::detector

namespace quinsely::detector::accessibility::testing {

using platform::AxNode;
using platform::AxNodePtr;

// The defaults let tests write node({"AXStaticText", "Name"}). With stale set, the Native test
// shows neither the title nor the children give names.
struct Element {
    std::string role;
    std::optional<std::string> title = std::nullopt;
    std::optional<std::string> description = std::nullopt;
    std::vector<AxNodePtr> children = {};
    bool stale = false;
};

// Children are shared pointers, so one node can sit under several parents, or under itself as in
// the cycle test.
inline std::shared_ptr<AxNode> node(Element e) {
    auto made = std::make_shared<AxNode>();
    made->role = std::move(e.role);
    made->title = std::move(e.title);
    made->description = std::move(e.description);
    made->children = std::move(e.children);
    made->stale = e.stale;
    return made;
}

// A chain of `levels` groups; `leaf` hangs below the last one.
inline AxNodePtr chain(int levels, AxNodePtr leaf) {
    AxNodePtr below = std::move(leaf);
    // Each pass wraps the current bottom in a new group. levels = 0 returns the leaf itself, and
    // chain(2, leaf) gives group, group, leaf.
    for (int i = 0; i < levels; ++i) below = node({"AXGroup", std::nullopt, std::nullopt, {below}});
    return below;
}

// One application (pid 42 unless told) whose application element has `children`.
inline platform::DesktopModel app_with_tree(std::vector<AxNodePtr> children,
                                            std::string name = "Meeting App",
                                            std::int32_t pid = 42) {
    // The app is appended to the built-in default model, so the other apps in that model stay on
    // the desktop.
    auto model = platform::DesktopModel::builtin_default();
    platform::App app;
    app.pid = pid;
    app.name = std::move(name);
    app.bundle_id = "com.example.meeting";
    app.accessibility = std::move(children);
    model.apps.push_back(std::move(app));
    return model;
}

inline std::shared_ptr<platform::SimulatedDesktop> desktop_of(platform::DesktopModel model) {
    return std::make_shared<platform::SimulatedDesktop>(std::move(model));
}

// Names in the shape of people's names, distinct for each index.
inline std::string person(int index) {
    std::string name = "Person ";
    // The index picks two letters, with no digits, so normalize_person_name keeps them. index / 26
    // gives the upper-case letter and index % 26 the lower-case one: 0 gives "Person Aa" and 27
    // gives "Person Bb".
    name += static_cast<char>('A' + index / 26);
    name += static_cast<char>('a' + index % 26);
    return name;
}

}  // namespace quinsely::detector::accessibility::testing
