// Which windows are meetings: lookups over the meeting-platform registry.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detector/apps.hpp"

namespace quinsely::detector {

struct PlatformMatch {
    std::string id;    // the platform's "id"
    std::string name;  // the platform's display name

    friend bool operator==(const PlatformMatch&, const PlatformMatch&) = default;
};

// A cheap, copyable view of a compiled registry. The default one reads the
// embedded registry, whose platform list, host index and title patterns are
// built once, on first use by any thread, and shared read-only afterwards.
class AppRegistry {
  public:
    // The embedded registry. Its document is part of the program, so failing
    // to read it is a programming error (throws std::logic_error).
    AppRegistry();

    // A registry over another document. Patterns that do not compile are left
    // out: a bad path pattern leaves its host open to every path.
    static std::expected<AppRegistry, std::string> from_document(std::string_view document);

    const std::vector<AppDefinition>& apps() const;

    // The first platform with a native application whose bundle identifiers hold
    // this one, ASCII letters compared without case.
    // Linux application ids and WM_CLASS values count as bundle identifiers.
    const AppDefinition* by_bundle_id(std::string_view bundle_id) const;

    // A browser by name (`is_browser_app`), or by a Linux application id or
    // WM_CLASS value the registry lists for browsers (ASCII case ignored).
    bool is_browser(std::string_view app_name, const std::optional<std::string>& app_id) const;

    // Whether one window is a meeting: a registered native application whose
    // title matches one of its patterns (or that is in a call whenever it has
    // a window), else a browser whose front-tab URL lies on a platform's host.
    std::optional<PlatformMatch> match_window(std::string_view app_name,
                                              const std::optional<std::string>& bundle_id,
                                              std::string_view title,
                                              const std::optional<std::string>& url) const;

    struct Compiled;

  private:
    explicit AppRegistry(std::shared_ptr<const Compiled> compiled);

    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace quinsely::detector
