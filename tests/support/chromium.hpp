// Chromium (Debian's "chromium") on a private desktop, with a profile of its
// own in a temporary folder, showing one page. Its accessibility bridge is on
// when the desktop's accessibility is on before it starts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/accessible_desktop.hpp"
#include "support/process.hpp"

namespace quinsely::testing {

class Chromium {
  public:
    // `host_rules`: e.g. "MAP meet.google.com 127.0.0.1:PORT".
    Chromium(const AccessibleDesktop& desktop, const std::string& url,
             const std::string& host_rules = {});
    ~Chromium();
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    static bool installed();
    // Opens `url` in a new front tab of the running browser.
    void open(const std::string& url) const;
    pid_t pid() const { return process_->pid(); }

  private:
    std::vector<std::string> arguments(const std::string& url) const;

    const AccessibleDesktop& desktop_;
    std::string host_rules_;
    std::filesystem::path profile_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quinsely::testing
