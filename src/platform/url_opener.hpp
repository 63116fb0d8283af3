// The system URL opener: hands a URL to whatever the system opens it with
// (System Settings pages, for instance).
#pragma once

#include <memory>
#include <string>

#include "error/error.hpp"
#include "platform/desktop.hpp"

namespace quinsely::platform {

class UrlOpener {
  public:
    explicit UrlOpener(std::shared_ptr<Desktop> desktop = system_desktop());

    // A refusal is the system's I/O error: "{description} (os error {code})".
    Result<void> open(const std::string& url) const;

  private:
    std::shared_ptr<Desktop> desktop_;
};

}  // namespace quinsely::platform
