#include "platform/url_opener.hpp"

#include "media_engine/error.hpp"
#include "platform/simulated_desktop.hpp"

namespace quinsely::platform {

UrlOpener::UrlOpener(std::shared_ptr<SimulatedDesktop> desktop) : desktop_(std::move(desktop)) {}

Result<void> UrlOpener::open(const std::string& url) const {
    if (const auto code = desktop_->snapshot()->model().opener_os_error) {
        return fail(media_engine::os_error_text(*code));
    }
    desktop_->record_opened_url(url);
    return {};
}

}  // namespace quinsely::platform
