#include "support/chromium.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/wait.hpp"

namespace quinsely::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// Whether a process still runs with this profile (the browser's helpers carry
// its --user-data-dir too).
bool profile_in_use(const fs::path& profile) {
    const std::string flag = "--user-data-dir=" + profile.string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
        if (cmdline.find(flag) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

bool Chromium::installed() {
    return fs::exists(kChromium);
}

Chromium::Chromium(const AccessibleDesktop& desktop, const std::string& url,
                   const std::string& host_rules)
    : desktop_(desktop), host_rules_(host_rules) {
    std::string pattern = (fs::temp_directory_path() / "quinsely-chromium-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    profile_ = pattern;
    process_ = std::make_unique<ChildProcess>(kChromium, arguments(url), desktop.env());
}

void Chromium::open(const std::string& url) const {
    // A second start with the same profile hands the address to the running browser.
    run_process(kChromium, arguments(url), desktop_.env(), 60s);
}

std::vector<std::string> Chromium::arguments(const std::string& url) const {
    std::vector<std::string> args{"--no-sandbox",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--password-store=basic",
                                  "--ignore-certificate-errors",
                                  "--window-size=1000,700",
                                  "--user-data-dir=" + profile_.string()};
    if (!host_rules_.empty()) args.push_back("--host-resolver-rules=" + host_rules_);
    args.push_back(url);
    return args;
}

Chromium::~Chromium() {
    // A clean exit takes the browser's helper processes with it.
    if (process_->running()) {
        process_->send(SIGTERM);
        process_->wait(60s);
    }
    process_.reset();
    // Helpers that outlive the browser by a moment may still write to the profile.
    wait_until([&] { return !profile_in_use(profile_); }, 30s, 50ms);
    wait_until(
        [&] {
            std::error_code ec;
            fs::remove_all(profile_, ec);
            return !fs::exists(profile_, ec);
        },
        30s, 100ms);
}

}  // namespace quinsely::testing
