/*
 * Delivers deep links to listeners as a single JSON-array event, and decides whether a file path
 * lies inside a set of scope directories. Both the path and each scope root are turned into
 * canonical paths, even when they do not exist yet, and then compared component by component. The
 * log extension installs logging into the app's log directory during build.
 */
#include "shell/extension.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "logging/install.hpp"

namespace quinsely::shell {

void DeepLinkExtension::deliver(AppHandle& app, const std::vector<std::string>& urls) {
    // An empty delivery emits nothing.
    if (urls.empty()) return;
    nlohmann::json payload = nlohmann::json::array();
    for (const auto& url : urls) payload.push_back(url);
    (void)app.emit(kNewUrlEvent, payload);
}

namespace {
// The canonical form of `path`; for a path that does not exist yet, the
// canonical form of its nearest existing ancestor with the rest appended
// (after removing "." and ".." lexically, so ".." cannot climb out later).
std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) {
    std::error_code ec;
    // Normalizing before the walk removes ".." while the path is still whole.
    auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return std::nullopt;
    std::filesystem::path existing = absolute;
    std::filesystem::path rest;
    // Example: for "/home/u/new/f.txt" where only "/home/u" exists, rest becomes "new/f.txt". A
    // path whose root does not exist fails.
    while (!std::filesystem::exists(existing, ec)) {
        if (!existing.has_relative_path()) return std::nullopt;
        rest = existing.filename() / rest;
        existing = existing.parent_path();
    }
    auto canonical = std::filesystem::canonical(existing, ec);
    if (ec) return std::nullopt;
    return rest.empty() ? canonical : (canonical / rest).lexically_normal();
}

bool within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // trailing separator
        // The comparison is by whole component, so "/data2/x" is not within "/data".
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}
}  // namespace

bool FsExtension::in_scope(const std::filesystem::path& path,
                           const std::vector<std::filesystem::path>& scope) {
    auto resolved = resolve(path);
    if (!resolved) return false;
    for (const auto& root : scope) {
        // A scope root that cannot be resolved is skipped.
        auto resolved_root = resolve(root);
        if (resolved_root && within(*resolved, *resolved_root)) return true;
    }
    return false;
}

Result<void> LogExtension::on_build(AppHandle& app) {
    auto installed =
        log::install_logging(app.paths().log_dir, settings_.threshold, settings_.to_stdout);
    if (!installed) return fail("cannot install logging: " + installed.error());
    return {};
}

}  // namespace quinsely::shell
