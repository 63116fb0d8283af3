#include "detector/apps.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "util/json.hpp"

namespace quinsely::detector {
namespace {

using Json = util::PageJson;  // keeps document order, which the host index follows

// Objects whose keys the agent reads; a read key given twice there is an error.
enum class Scope { Registry, Platforms, Platform, Hosts, Host, Desktop, Other };

bool is_read_key(Scope scope, const std::string& key) {
    static constexpr std::array<std::string_view, 2> kRegistry{"platforms", "linuxBrowserIds"};
    static constexpr std::array<std::string_view, 4> kPlatform{"id", "name", "hosts", "desktop"};
    static constexpr std::array<std::string_view, 1> kHost{"pathPattern"};
    static constexpr std::array<std::string_view, 4> kDesktop{
        "bundleIds", "linuxIds", "titlePatterns", "alwaysInCallWhenFocused"};
    auto in = [&](const auto& keys) { return std::ranges::find(keys, key) != keys.end(); };
    switch (scope) {
        case Scope::Registry:
            return in(kRegistry);
        case Scope::Platform:
            return in(kPlatform);
        case Scope::Host:
            return in(kHost);
        case Scope::Desktop:
            return in(kDesktop);
        default:
            return false;
    }
}

// Watches the parser's events for read keys given twice (the tree keeps only the
// last of them, so the check cannot be made afterwards).
class DuplicateKeyWatch {
  public:
    bool operator()(int /*depth*/, nlohmann::json::parse_event_t event, Json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                stack_.push_back({child_scope(), {}, {}});
                break;
            case Event::object_end:
            case Event::array_end:
                if (!stack_.empty()) stack_.pop_back();
                break;
            case Event::key: {
                Frame& frame = stack_.back();
                frame.last_key = parsed.get<std::string>();
                if (is_read_key(frame.scope, frame.last_key) &&
                    !frame.seen.insert(frame.last_key).second && !error_) {
                    error_ = "duplicate field `" + frame.last_key + "`";
                }
                break;
            }
            case Event::value:
                break;
        }
        return true;
    }

    const std::optional<std::string>& error() const { return error_; }

  private:
    struct Frame {
        Scope scope;
        std::string last_key;
        std::set<std::string> seen;
    };

    Scope child_scope() const {
        if (stack_.empty()) return Scope::Registry;
        const Frame& parent = stack_.back();
        switch (parent.scope) {
            case Scope::Registry:
                return parent.last_key == "platforms" ? Scope::Platforms : Scope::Other;
            case Scope::Platforms:
                return Scope::Platform;
            case Scope::Platform:
                if (parent.last_key == "hosts") return Scope::Hosts;
                if (parent.last_key == "desktop") return Scope::Desktop;
                return Scope::Other;
            case Scope::Hosts:
                return Scope::Host;
            default:
                return Scope::Other;
        }
    }

    std::vector<Frame> stack_;
    std::optional<std::string> error_;
};

using Fail = std::unexpected<std::string>;

std::expected<std::string, std::string> read_text(const Json& value, const std::string& where) {
    if (!value.is_string()) return Fail(where + ": expected a string");
    return value.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> read_texts(const Json& object,
                                                                std::string_view key,
                                                                const std::string& where) {
    std::vector<std::string> out;
    const auto it = object.find(key);
    if (it == object.end()) return out;
    if (!it->is_array()) return Fail(where + "." + std::string(key) + ": expected an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
        auto text =
            read_text((*it)[i], where + "." + std::string(key) + "[" + std::to_string(i) + "]");
        if (!text) return Fail(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

std::expected<std::optional<DesktopDef>, std::string> read_desktop(const Json& platform,
                                                                   const std::string& where) {
    const auto it = platform.find("desktop");
    if (it == platform.end() || it->is_null()) return std::optional<DesktopDef>{};
    const std::string at = where + ".desktop";
    if (!it->is_object()) return Fail(at + ": expected an object or null");
    DesktopDef desktop;
    auto bundle_ids = read_texts(*it, "bundleIds", at);
    if (!bundle_ids) return Fail(bundle_ids.error());
    desktop.bundle_ids = std::move(*bundle_ids);
    auto linux_ids = read_texts(*it, "linuxIds", at);
    if (!linux_ids) return Fail(linux_ids.error());
    desktop.linux_ids = std::move(*linux_ids);
    auto patterns = read_texts(*it, "titlePatterns", at);
    if (!patterns) return Fail(patterns.error());
    desktop.title_patterns = std::move(*patterns);
    if (const auto flag = it->find("alwaysInCallWhenFocused"); flag != it->end()) {
        if (!flag->is_boolean()) return Fail(at + ".alwaysInCallWhenFocused: expected a boolean");
        desktop.always_in_call_when_focused = flag->get<bool>();
    }
    return desktop;
}

std::expected<std::vector<std::pair<std::string, HostDef>>, std::string> read_hosts(
    const Json& platform, const std::string& where) {
    std::vector<std::pair<std::string, HostDef>> hosts;
    const auto it = platform.find("hosts");
    if (it == platform.end()) return hosts;
    if (!it->is_object()) return Fail(where + ".hosts: expected an object");
    for (const auto& [host, def] : it->items()) {
        const std::string at = where + ".hosts[\"" + host + "\"]";
        if (!def.is_object()) return Fail(at + ": expected an object");
        HostDef entry;
        if (const auto pattern = def.find("pathPattern");
            pattern != def.end() && !pattern->is_null()) {
            auto text = read_text(*pattern, at + ".pathPattern");
            if (!text) return Fail(text.error());
            entry.path_pattern = std::move(*text);
        }
        hosts.emplace_back(host, std::move(entry));
    }
    return hosts;
}

std::expected<AppDefinition, std::string> read_platform(const Json& platform,
                                                        const std::string& where) {
    if (!platform.is_object()) return Fail(where + ": expected an object");
    AppDefinition app;
    for (auto [key, field] : {std::pair{"id", &app.id}, std::pair{"name", &app.name}}) {
        const auto it = platform.find(key);
        if (it == platform.end()) return Fail(where + ": missing field `" + key + "`");
        auto text = read_text(*it, where + "." + key);
        if (!text) return Fail(text.error());
        *field = std::move(*text);
    }
    auto hosts = read_hosts(platform, where);
    if (!hosts) return Fail(hosts.error());
    app.hosts = std::move(*hosts);
    auto desktop = read_desktop(platform, where);
    if (!desktop) return Fail(desktop.error());
    app.desktop = std::move(*desktop);
    return app;
}

std::expected<Json, std::string> parse_document(std::string_view document) {
    DuplicateKeyWatch watch;
    Json root;
    try {
        root = Json::parse(document, std::ref(watch));
    } catch (const nlohmann::json::parse_error& e) {
        return Fail(e.what());
    }
    if (watch.error()) return Fail(*watch.error());
    if (!root.is_object()) return Fail("registry: expected an object");
    return root;
}

}  // namespace

std::expected<std::vector<AppDefinition>, std::string> parse_registry(std::string_view document) {
    auto parsed = parse_document(document);
    if (!parsed) return Fail(parsed.error());
    const Json& root = *parsed;
    const auto platforms = root.find("platforms");
    if (platforms == root.end()) return Fail("registry: missing field `platforms`");
    if (!platforms->is_array()) return Fail("platforms: expected an array");

    std::vector<AppDefinition> apps;
    apps.reserve(platforms->size());
    for (std::size_t i = 0; i < platforms->size(); ++i) {
        auto app = read_platform((*platforms)[i], "platforms[" + std::to_string(i) + "]");
        if (!app) return Fail(app.error());
        apps.push_back(std::move(*app));
    }
    return apps;
}

std::expected<std::vector<std::string>, std::string> parse_linux_browser_ids(
    std::string_view document) {
    auto root = parse_document(document);
    if (!root) return Fail(root.error());
    return read_texts(*root, "linuxBrowserIds", "registry");
}

}  // namespace quinsely::detector
