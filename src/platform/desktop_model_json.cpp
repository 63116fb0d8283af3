#include "platform/desktop_model_json.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "media_engine/error.hpp"

namespace quinsely::platform {
namespace {

using nlohmann::json;

// Elements nest deeper than any real UI only in a broken or hostile file.
constexpr int kMaxElementDepth = 100;

// Reads values and keeps the first error with its place; after an error the
// readers return defaults and the result is thrown away.
class Reader {
  public:
    bool failed() const { return error_.has_value(); }
    const std::string& error() const { return *error_; }

    void fail(const std::string& path, std::string_view what) {
        if (!error_) error_ = fmt::format("{}: {}", path, what);
    }

    // True when `value` is an object whose keys are all in `allowed`.
    bool object(const json& value, const std::string& path,
                std::initializer_list<std::string_view> allowed) {
        if (!value.is_object()) {
            fail(path, "expected an object");
            return false;
        }
        for (const auto& [key, _] : value.items()) {
            bool known = false;
            for (auto name : allowed) known = known || key == name;
            if (!known) {
                fail(path, fmt::format("unknown key \"{}\"", key));
                return false;
            }
        }
        return true;
    }

    const json* field(const json& object, std::string_view key) {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    template <class Int>
    std::optional<Int> integer(const json& object, std::string_view key, const std::string& path,
                               bool required, std::string_view what) {
        const json* value = field(object, key);
        const auto place = fmt::format("{}.{}", path, key);
        if (!value) {
            if (required) fail(place, "missing");
            return std::nullopt;
        }
        if (value->is_number_unsigned()) {
            const auto v = value->get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
                return static_cast<Int>(v);
            }
        } else if (value->is_number_integer()) {
            const auto v = value->get<std::int64_t>();
            if (v >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
                v <= static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
                return static_cast<Int>(v);
            }
        }
        fail(place, fmt::format("expected {}", what));
        return std::nullopt;
    }

    std::optional<std::uint32_t> u32(const json& object, std::string_view key,
                                     const std::string& path, bool required = false) {
        return integer<std::uint32_t>(object, key, path, required, "an unsigned 32-bit integer");
    }
    std::optional<std::int32_t> i32(const json& object, std::string_view key,
                                    const std::string& path, bool required = false) {
        return integer<std::int32_t>(object, key, path, required, "a signed 32-bit integer");
    }

    double number(const json& object, std::string_view key, const std::string& path) {
        const json* value = field(object, key);
        if (!value) return 0;
        if (!value->is_number()) {
            fail(fmt::format("{}.{}", path, key), "expected a number");
            return 0;
        }
        return value->get<double>();
    }

    bool flag(const json& object, std::string_view key, const std::string& path, bool fallback) {
        const json* value = field(object, key);
        if (!value) return fallback;
        if (!value->is_boolean()) {
            fail(fmt::format("{}.{}", path, key), "expected true or false");
            return fallback;
        }
        return value->get<bool>();
    }

    // Absent and null both read as no text.
    std::optional<std::string> text(const json& object, std::string_view key,
                                    const std::string& path, bool required = false) {
        const json* value = field(object, key);
        const auto place = fmt::format("{}.{}", path, key);
        if (!value || value->is_null()) {
            if (required) fail(place, "missing");
            return std::nullopt;
        }
        if (!value->is_string()) {
            fail(place, "expected a text");
            return std::nullopt;
        }
        return value->get<std::string>();
    }

    // The array at `key` (absent: none); each entry goes to `each` with its place.
    template <class F>
    bool array(const json& object, std::string_view key, const std::string& path, F&& each) {
        const json* value = field(object, key);
        if (!value) return false;
        const auto place = path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
        if (!value->is_array()) {
            fail(place, "expected an array");
            return false;
        }
        for (std::size_t i = 0; i < value->size() && !failed(); ++i) {
            each((*value)[i], fmt::format("{}[{}]", place, i));
        }
        return true;
    }

  private:
    std::optional<std::string> error_;
};

Rect read_rect(Reader& r, const json& value, const std::string& path) {
    if (!r.object(value, path, {"x", "y", "width", "height"})) return {};
    return Rect{r.number(value, "x", path), r.number(value, "y", path),
                r.number(value, "width", path), r.number(value, "height", path)};
}

AxNodePtr read_element(Reader& r, const json& value, const std::string& path, int depth);

std::vector<AxNodePtr> read_elements(Reader& r, const json& object, std::string_view key,
                                     const std::string& path, int depth) {
    std::vector<AxNodePtr> elements;
    r.array(object, key, path, [&](const json& entry, const std::string& place) {
        elements.push_back(read_element(r, entry, place, depth));
    });
    return elements;
}

AxNodePtr read_element(Reader& r, const json& value, const std::string& path, int depth) {
    auto node = std::make_shared<AxNode>();
    if (depth > kMaxElementDepth) {
        r.fail(path, fmt::format("elements nest deeper than {} levels", kMaxElementDepth));
        return node;
    }
    if (!r.object(value, path,
                  {"role", "title", "description", "value", "attributes", "children", "stale"})) {
        return node;
    }
    node->role = r.text(value, "role", path, true).value_or("");
    node->title = r.text(value, "title", path);
    node->description = r.text(value, "description", path);
    node->value = r.text(value, "value", path);
    node->stale = r.flag(value, "stale", path, false);
    if (const json* attributes = r.field(value, "attributes")) {
        const auto place = path + ".attributes";
        if (!attributes->is_object()) {
            r.fail(place, "expected an object");
            return node;
        }
        for (const auto& [name, scalar] : attributes->items()) {
            if (scalar.is_string()) {
                node->attributes.emplace_back(name, scalar.get<std::string>());
            } else if (scalar.is_boolean()) {
                node->attributes.emplace_back(name, scalar.get<bool>());
            } else if (scalar.is_number()) {
                node->attributes.emplace_back(name, scalar.get<double>());
            } else {
                r.fail(place + "." + name, "expected a text, number, true or false");
            }
        }
    }
    node->children = read_elements(r, value, "children", path, depth + 1);
    return node;
}

Display read_display(Reader& r, const json& value, const std::string& path) {
    Display display;
    if (!r.object(value, path, {"id", "width", "height", "frame", "blank"})) return display;
    display.id = r.u32(value, "id", path, true).value_or(0);
    display.width = r.u32(value, "width", path, true).value_or(0);
    display.height = r.u32(value, "height", path, true).value_or(0);
    if (!r.failed() && (display.width == 0 || display.height == 0)) {
        r.fail(path, "width and height must be at least 1");
    }
    if (const json* frame = r.field(value, "frame")) {
        display.frame = read_rect(r, *frame, path + ".frame");
    } else {
        display.frame = Rect{0, 0, double(display.width), double(display.height)};
    }
    display.blank = r.flag(value, "blank", path, false);
    return display;
}

Window read_window(Reader& r, const json& value, const std::string& path) {
    Window window;
    if (!r.object(value, path,
                  {"id", "title", "layer", "frame", "ownerPid", "ownerName", "onScreen", "blank",
                   "accessibility"})) {
        return window;
    }
    window.id = r.u32(value, "id", path, true).value_or(0);
    window.title = r.text(value, "title", path);
    window.layer = r.i32(value, "layer", path).value_or(0);
    if (const json* frame = r.field(value, "frame")) {
        window.frame = read_rect(r, *frame, path + ".frame");
    } else {
        r.fail(path + ".frame", "missing");
    }
    window.owner_pid = r.i32(value, "ownerPid", path);
    window.owner_name = r.text(value, "ownerName", path);
    window.on_screen = r.flag(value, "onScreen", path, true);
    window.blank = r.flag(value, "blank", path, false);
    window.accessibility = read_elements(r, value, "accessibility", path, 1);
    return window;
}

App read_app(Reader& r, const json& value, const std::string& path) {
    App app;
    if (!r.object(value, path,
                  {"pid", "name", "bundleId", "active", "frontTabUrl", "frontWindowTitle",
                   "accessibility"})) {
        return app;
    }
    app.pid = r.i32(value, "pid", path, true).value_or(0);
    app.name = r.text(value, "name", path);
    app.bundle_id = r.text(value, "bundleId", path);
    app.active = r.flag(value, "active", path, false);
    app.front_tab_url = r.text(value, "frontTabUrl", path);
    app.front_window_title = r.text(value, "frontWindowTitle", path);
    if (r.field(value, "accessibility")) {
        app.accessibility = read_elements(r, value, "accessibility", path, 1);
    }
    return app;
}

MicrophoneAuthorization read_microphone(Reader& r, const json& object, const std::string& path) {
    const auto name = r.text(object, "microphone", path);
    if (!name) return MicrophoneAuthorization::Authorized;
    if (*name == "notDetermined") return MicrophoneAuthorization::NotDetermined;
    if (*name == "restricted") return MicrophoneAuthorization::Restricted;
    if (*name == "denied") return MicrophoneAuthorization::Denied;
    if (*name == "authorized") return MicrophoneAuthorization::Authorized;
    r.fail(path + ".microphone",
           "expected \"notDetermined\", \"restricted\", \"denied\" or \"authorized\"");
    return MicrophoneAuthorization::Authorized;
}

// Ids the platform hands out are unique; a file that repeats one is a mistake.
template <class T, class Key>
void require_unique(Reader& r, const std::vector<T>& items, Key key, std::string_view place,
                    std::string_view what) {
    std::set<decltype(key(items.front()))> seen;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!seen.insert(key(items[i])).second) {
            r.fail(fmt::format("{}[{}]", place, i),
                   fmt::format("{} {} appears twice", what, key(items[i])));
            return;
        }
    }
}

}  // namespace

Result<DesktopModel> parse_desktop_model(std::string_view json_text) {
    json root;
    try {
        root = json::parse(json_text);
    } catch (const json::exception& e) {
        return fail(fmt::format("invalid JSON: {}", e.what()));
    }

    Reader r;
    DesktopModel model = DesktopModel::builtin_default();
    const std::string top = "desktop";
    if (r.object(root, top,
                 {"displays", "windows", "apps", "permissions", "capture", "openerOsError"})) {
        if (r.field(root, "displays")) model.displays.clear();
        r.array(root, "displays", "", [&](const json& value, const std::string& place) {
            model.displays.push_back(read_display(r, value, place));
        });
        r.array(root, "windows", "", [&](const json& value, const std::string& place) {
            model.windows.push_back(read_window(r, value, place));
        });
        r.array(root, "apps", "", [&](const json& value, const std::string& place) {
            model.apps.push_back(read_app(r, value, place));
        });
        if (const json* permissions = r.field(root, "permissions")) {
            if (r.object(*permissions, "permissions",
                         {"microphone", "screenRecording", "accessibility"})) {
                model.permissions.microphone = read_microphone(r, *permissions, "permissions");
                model.permissions.screen_recording =
                    r.flag(*permissions, "screenRecording", "permissions", true);
                model.permissions.accessibility =
                    r.flag(*permissions, "accessibility", "permissions", true);
            }
        }
        if (const json* capture = r.field(root, "capture")) {
            if (r.object(*capture, "capture", {"rejectMicrophoneOutput", "startError"})) {
                model.capture_faults.reject_microphone_output =
                    r.flag(*capture, "rejectMicrophoneOutput", "capture", false);
                model.capture_faults.start_error = r.text(*capture, "startError", "capture");
            }
        }
        model.opener_os_error = r.i32(root, "openerOsError", top);
    }
    if (!r.failed()) {
        require_unique(
            r, model.displays, [](const Display& d) { return d.id; }, "displays", "display id");
        require_unique(
            r, model.windows, [](const Window& w) { return w.id; }, "windows", "window id");
        require_unique(
            r, model.apps, [](const App& a) { return a.pid; }, "apps", "pid");
    }
    if (r.failed()) return fail(r.error());
    return model;
}

Result<DesktopModel> load_desktop_model(const std::filesystem::path& file) {
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return fail(fmt::format("cannot read {}: {}", file.string(),
                                media_engine::os_error_text(errno ? errno : EIO)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail(fmt::format("cannot read {}", file.string()));
    return parse_desktop_model(text.str());
}

}  // namespace quinsely::platform
