#include "support/desktop_file.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "runtime/clock.hpp"

namespace quinsely::testing {
namespace {

const char* const kDesktopVariable = "QUINSELY_SIMULATED_DESKTOP";
// The osascript stand-in keeps its last valid desktop there: in this file's folder.
const char* const kStandInStateVariable = "QUINSELY_OSASCRIPT_STATE";

std::filesystem::path fresh_folder() {
    // The counter keeps folders of several instances in one process apart; the pid keeps processes
    // apart.
    static std::atomic<int> counter{0};
    auto folder =
        std::filesystem::temp_directory_path() /
        ("quinsely-desktop-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // Clears anything left by an earlier process that had the same pid.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace

DesktopFile::DesktopFile(const nlohmann::json& desktop)
    : folder_(fresh_folder()), file_(folder_ / "desktop.json") {
    write(desktop);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    if (const char* old = std::getenv(kDesktopVariable)) old_desktop_ = old;
    if (const char* old = std::getenv(kStandInStateVariable)) old_state_ = old;
    ::setenv("PATH", (stand_in_folder().string() + ":" + old_path_).c_str(), 1);
    ::setenv(kDesktopVariable, file_.c_str(), 1);
    ::setenv(kStandInStateVariable, (folder_ / "osascript-state").c_str(), 1);
    desktop_ = platform::SimulatedDesktop::watching(file_, runtime::real_clock(),
                                                    runtime::Clock::Duration::zero());
}

DesktopFile::~DesktopFile() {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_desktop_) {
        ::setenv(kDesktopVariable, old_desktop_->c_str(), 1);
    } else {
        ::unsetenv(kDesktopVariable);
    }
    if (old_state_) {
        ::setenv(kStandInStateVariable, old_state_->c_str(), 1);
    } else {
        ::unsetenv(kStandInStateVariable);
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void DesktopFile::write(const nlohmann::json& desktop) {
    // Writing a side file and renaming it over desktop.json replaces the file in one step, so a
    // reader never sees half of it.
    const auto part = folder_ / "desktop.json.part";
    std::ofstream(part, std::ios::binary | std::ios::trunc) << desktop.dump(2);
    std::filesystem::rename(part, file_);
}

std::filesystem::path DesktopFile::stand_in_folder() {
    return std::filesystem::path(QUINSELY_BINARY_DIR) / "tools";
}

bool DesktopFile::stand_in_built() {
    return std::filesystem::exists(stand_in_folder() / "osascript");
}

}  // namespace quinsely::testing
