// Installing the logging outputs. Only start-up, the self-test and tests use this.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace quinsely::log {

// Lifecycle lines (Info) and up: what the agent did and why, without the
// per-frame and per-request detail of Debug.
inline constexpr Level kThreshold = Level::Info;
// An hour of a capture's figures lines takes about 100 kB: a file of this size
// and the one before it hold a long capture's start.
inline constexpr std::size_t kMaxLogFileBytes = 1024 * 1024;
inline constexpr std::string_view kLogFileName = "quinsely.log";
// The file before the current one.
inline constexpr std::string_view kRotatedLogFileName = "quinsely.1.log";

// Standard output plus `<log_dir>/quinsely.log`: when the next write would take
// a non-empty file past kMaxLogFileBytes the file becomes quinsely.1.log
// (replacing the older one there) and a new one begins. Both are readable by
// their user only. Standard output is written by a thread of its own: one
// that nobody reads holds up no caller (lines beyond a backlog are dropped
// and counted there instead). Replaces whatever was installed before, except
// in-memory captures.
std::expected<void, std::string> install_logging(const std::filesystem::path& log_dir,
                                                 Level threshold = kThreshold,
                                                 bool to_stdout = true);

// Back to the state before installation: every record dropped.
void uninstall_logging();

struct LogRecord {
    std::string target;
    Level level;
    std::string file;
    int line;
    std::string message;
};

// Records kept in memory, for tests.
class LogCapture {
  public:
    std::vector<LogRecord> records() const;
    std::vector<LogRecord> records_at(Level level) const;
    // True when any record's target or message contains `text`.
    bool mentions(std::string_view text) const;
    void clear();

    struct Impl;
    std::shared_ptr<Impl> impl;
};

// Adds an in-memory output beside whatever is installed (installing nothing
// else when nothing is), and sets the threshold.
LogCapture install_capture(Level threshold);

}  // namespace quinsely::log
