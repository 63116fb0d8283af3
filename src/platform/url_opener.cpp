/*
 * Forwards each URL to the desktop it was built with and returns that result unchanged.
 */
#include "platform/url_opener.hpp"

namespace quinsely::platform {

UrlOpener::UrlOpener(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

Result<void> UrlOpener::open(const std::string& url) const {
    return desktop_->open_url(url);
}

}  // namespace quinsely::platform
