/*
 * Keeps the web app URL in one process-wide cell. init_web_app_url fills it once during setup, and
 * web_app_url reads it afterwards without locking.
 */
#include "config/web_app_url.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "text/utf8.hpp"

namespace quinsely::config {
namespace {

struct WebAppUrlCell {
    std::mutex mutex;
    std::string value;
    // set is written with release after value and read with acquire, so a reader that sees true
    // also sees the finished value.
    std::atomic<bool> set{false};
};

WebAppUrlCell& cell() {
    static WebAppUrlCell instance;
    return instance;
}

}  // namespace

Result<void> init_web_app_url(const std::optional<std::string>& configured_frontend_url) {
    std::optional<std::string> candidate;
    if (const char* env = std::getenv("QUINSELY_URL"); env && text::is_valid_utf8(env)) {
        candidate = std::string(env);
    } else {
        candidate = configured_frontend_url;
    }
    if (!candidate) {
        return fail(
            "No web app URL: set the frontend URL (build.frontendDist, CMake QUINSELY_WEB_ORIGIN) "
            "or "
            "the development URL (build.devUrl) in the application configuration, or set "
            "QUINSELY_URL");
    }
    std::string url = std::move(*candidate);
    while (!url.empty() && url.back() == '/') url.pop_back();

    auto& c = cell();
    std::lock_guard lock(c.mutex);
    // A second call fails even with the same value, so the reference web_app_url returns never
    // changes under a reader.
    if (c.set.load()) return fail("Web app URL already resolved");
    c.value = std::move(url);
    c.set.store(true, std::memory_order_release);
    return {};
}

const std::string& web_app_url() {
    auto& c = cell();
    if (!c.set.load(std::memory_order_acquire)) {
        throw std::logic_error("web app URL is resolved in setup, before any caller");
    }
    return c.value;
}

}  // namespace quinsely::config
