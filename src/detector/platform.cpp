/*
 * Compiles the meeting-platform registry into the lookups that decide whether a window is a
 * meeting. compile_document parses the platforms and the Linux browser ids from one document.
 * Compiled then builds an ordered host index and per-platform title regexes, rewriting each
 * pattern's "\s" and "\S" before RE2 compiles it. AppRegistry shares one immutable Compiled
 * through a shared_ptr. match_window first tries a native application by bundle or Linux id and
 * title, then a browser by the host and path of its URL.
 */
#include "detector/platform.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <stdexcept>

#include "detector/browsers.hpp"
#include "util/url.hpp"

namespace quinsely::detector {
namespace {

// Unicode White_Space as class items. Registry patterns are shared with the
// web application, whose engine reads "\s" as any Unicode space (window titles
// do carry no-break spaces); RE2's "\s" is ASCII only.
constexpr std::string_view kSpaceItems = R"(\t\n\x0B\f\r\x{85}\p{Z})";

// Rewrites "\s" and "\S" to their Unicode meaning, leaving everything else as
// written (escapes, "\Q...\E" literals and "[:name:]" classes included).
std::string widen_space_classes(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // A backslash always consumes the next character, so an escaped "[" or "]" never opens or
        // closes a class.
        if (c == '\\' && i + 1 < pattern.size()) {
            const char escaped = pattern[++i];
            if (escaped == 'Q') {
                const std::size_t end = pattern.find("\\E", i + 1);
                const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                // Copies from the backslash before "Q" through "\E", or to the pattern's end when
                // there is no "\E", so a "\s" inside stays literal.
                out.append(pattern.substr(i - 1, stop - (i - 1)));
                i = stop - 1;
            } else if (escaped == 's') {
                // Inside a class only the items are added. Outside a class they are wrapped in
                // brackets, so "a\sb" becomes "a[", then kSpaceItems, then "]b".
                if (in_class) {
                    out += kSpaceItems;
                } else {
                    out.append("[").append(kSpaceItems).append("]");
                }
            } else if (escaped == 'S' && !in_class) {
                // Inside a class "\S" falls through and is kept as written, since a negated set
                // cannot be spliced in as items.
                out.append("[^").append(kSpaceItems).append("]");
            } else {
                out += c;
                out += escaped;
            }
            continue;
        }
        out += c;
        if (!in_class && c == '[') {
            in_class = true;
            // A "]" right after "[" or "[^" is a literal member.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            // Right after "[" or "[^", a "]" is a member, so in "[]a]" the class ends only at the
            // second "]".
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        } else if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            const std::size_t end = pattern.find(":]", i + 2);
            if (end != std::string_view::npos) {
                // A "[:alpha:]" name is copied whole so its "]" does not end the enclosing class.
                // Without a closing ":]", the "[" is kept as an ordinary character.
                out.append(pattern.substr(i + 1, end + 2 - (i + 1)));
                i = end + 1;
            }
        } else if (in_class && c == ']') {
            in_class = false;
        }
    }
    return out;
}

// Nothing when the pattern does not compile; such patterns are skipped quietly.
std::unique_ptr<const RE2> compile(std::string_view pattern) {
    RE2::Options options;
    // RE2 does not log errors here. A failed pattern yields nullptr, and its caller drops it.
    options.set_log_errors(false);
    auto regex = std::make_unique<const RE2>(widen_space_classes(pattern), options);
    if (!regex->ok()) return nullptr;
    return regex;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The host itself or any of its sub-domains.
bool host_falls_under(std::string_view url_host, std::string_view registry_host) {
    if (url_host == registry_host) return true;
    // A dot must come before the suffix: "a.example.com" falls under "example.com", but
    // "badexample.com" does not.
    return url_host.size() > registry_host.size() && url_host.ends_with(registry_host) &&
           url_host[url_host.size() - registry_host.size() - 1] == '.';
}

}  // namespace

struct AppRegistry::Compiled {
    struct HostEntry {
        std::string host;
        std::size_t platform;
        std::unique_ptr<const RE2> path_pattern;  // none: every path counts
    };

    std::vector<AppDefinition> apps;
    std::vector<HostEntry> host_index;
    // One list per platform, indexed like `apps`.
    std::vector<std::vector<std::unique_ptr<const RE2>>> desktop_regex;
    std::vector<std::string> linux_browser_ids;

    Compiled(std::vector<AppDefinition> definitions, std::vector<std::string> browser_ids)
        : apps(std::move(definitions)), linux_browser_ids(std::move(browser_ids)) {
        // Host entries follow platform order, then each platform's host order, and this decides
        // which entry match_url tries first.
        for (std::size_t index = 0; index < apps.size(); ++index) {
            for (const auto& [host, def] : apps[index].hosts) {
                host_index.push_back(
                    {host, index, def.path_pattern ? compile(*def.path_pattern) : nullptr});
            }
        }
        // Sized to match apps, so a platform's index also indexes its regex list, even for
        // platforms without a desktop entry.
        desktop_regex.resize(apps.size());
        for (std::size_t index = 0; index < apps.size(); ++index) {
            if (!apps[index].desktop) continue;
            for (const auto& pattern : apps[index].desktop->title_patterns) {
                if (auto regex = compile(pattern)) desktop_regex[index].push_back(std::move(regex));
            }
        }
    }

    std::optional<std::size_t> index_by_bundle_id(std::string_view bundle_id) const {
        for (std::size_t index = 0; index < apps.size(); ++index) {
            if (!apps[index].desktop) continue;
            // Within a platform, macOS bundle ids are tried before Linux ids.
            for (const auto* ids :
                 {&apps[index].desktop->bundle_ids, &apps[index].desktop->linux_ids}) {
                for (const auto& candidate : *ids) {
                    if (equal_ignoring_ascii_case(candidate, bundle_id)) return index;
                }
            }
        }
        return std::nullopt;
    }

    PlatformMatch match_of(std::size_t index) const { return {apps[index].id, apps[index].name}; }

    std::optional<PlatformMatch> match_title(std::size_t index, std::string_view title) const {
        // The index always comes from index_by_bundle_id, which skips platforms without a desktop
        // entry, so `desktop` is present here.
        if (apps[index].desktop->always_in_call_when_focused) return match_of(index);
        for (const auto& regex : desktop_regex[index]) {
            // PartialMatch accepts the pattern anywhere in the title unless the pattern anchors
            // itself.
            if (RE2::PartialMatch(title, *regex)) return match_of(index);
        }
        return std::nullopt;
    }

    std::optional<PlatformMatch> match_url(std::string_view url) const {
        const auto parsed = util::parse_url(url);
        // A URL that does not parse, or that has no host, matches nothing.
        if (!parsed || parsed->host.empty()) return std::nullopt;
        // Several entries may cover one host (a gated domain and its open
        // sub-domain): an entry whose path test fails lets the walk go on.
        for (const auto& entry : host_index) {
            if (!host_falls_under(parsed->host, entry.host)) continue;
            if (!entry.path_pattern || RE2::PartialMatch(parsed->path, *entry.path_pattern)) {
                return match_of(entry.platform);
            }
        }
        return std::nullopt;
    }
};

namespace {

std::expected<std::shared_ptr<const AppRegistry::Compiled>, std::string> compile_document(
    std::string_view document) {
    // Both lists come from the same document, and the first error is returned unchanged.
    auto apps = parse_registry(document);
    if (!apps) return std::unexpected(apps.error());
    auto browser_ids = parse_linux_browser_ids(document);
    if (!browser_ids) return std::unexpected(browser_ids.error());
    return std::make_shared<const AppRegistry::Compiled>(std::move(*apps), std::move(*browser_ids));
}

}  // namespace

AppRegistry::AppRegistry() {
    // A function-local static is initialised once, even with concurrent first calls. If the lambda
    // throws, initialisation is tried again at the next construction.
    static const std::shared_ptr<const Compiled> embedded = [] {
        auto compiled = compile_document(embedded_registry_document());
        if (!compiled) {
            throw std::logic_error("app/shared/platforms.json must be valid: " + compiled.error());
        }
        return std::move(*compiled);
    }();
    // Every default registry shares this one Compiled, so each construction after the first only
    // copies a pointer.
    compiled_ = embedded;
}

AppRegistry::AppRegistry(std::shared_ptr<const Compiled> compiled)
    : compiled_(std::move(compiled)) {}

std::expected<AppRegistry, std::string> AppRegistry::from_document(std::string_view document) {
    auto compiled = compile_document(document);
    if (!compiled) return std::unexpected(compiled.error());
    return AppRegistry(std::move(*compiled));
}

const std::vector<AppDefinition>& AppRegistry::apps() const {
    return compiled_->apps;
}

const AppDefinition* AppRegistry::by_bundle_id(std::string_view bundle_id) const {
    const auto index = compiled_->index_by_bundle_id(bundle_id);
    return index ? &compiled_->apps[*index] : nullptr;
}

bool AppRegistry::is_browser(std::string_view app_name,
                             const std::optional<std::string>& app_id) const {
    // The id list is consulted only when the name contains no browser word.
    if (is_browser_app(app_name)) return true;
    if (!app_id) return false;
    return std::ranges::any_of(compiled_->linux_browser_ids, [&](const std::string& id) {
        return equal_ignoring_ascii_case(id, *app_id);
    });
}

std::optional<PlatformMatch> AppRegistry::match_window(
    std::string_view app_name, const std::optional<std::string>& bundle_id, std::string_view title,
    const std::optional<std::string>& url) const {
    if (bundle_id) {
        if (const auto index = compiled_->index_by_bundle_id(*bundle_id)) {
            // A registered application whose title matches returns here, without the browser test.
            if (auto match = compiled_->match_title(*index, title)) return match;
        }
    }
    // A registered application whose title did not match may still be a
    // browser showing a meeting.
    if (!is_browser(app_name, bundle_id)) return std::nullopt;
    // An absent URL is passed as an empty string, which matches nothing unless parse_url gives it
    // a host.
    return compiled_->match_url(url.value_or(std::string()));
}

}  // namespace quinsely::detector
