/*
 * Routes every log record through one process-wide list of spdlog sinks under one mutex, with an
 * atomic threshold checked before any formatting. install_logging builds the standard-output relay
 * and a rotating file sink, keeps any in-memory capture sinks already present, and swaps the new
 * list in. uninstall_logging sets the threshold to Off and empties the list, while install_capture
 * appends a LogCapture::Impl sink. emit builds one spdlog log_msg and hands it to each sink in
 * turn, carrying the target as the logger name, so no spdlog logger object is involved.
 */
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "logging/install.hpp"
#include "logging/stdout_relay.hpp"

namespace quinsely::log {
namespace {

// Timestamp with milliseconds, level, target (as the logger name), the source file's base name and
// line, then the message.
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] [%s:%#] %v";

// Starts at Off, so every record is dropped until something installs outputs; relaxed loads
// suffice because the value only gates filtering.
std::atomic<int> g_threshold{static_cast<int>(Level::Off)};

// The mutex makes emit's walk over the sinks and the swaps by install and uninstall exclude each
// other, so the list never changes in the middle of a record.
struct Outputs {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
};

// A function-local static is built on first use, so logging during other static initialisation
// still finds it ready.
Outputs& outputs() {
    static Outputs instance;
    return instance;
}

// Off, and any value not listed, becomes spdlog's off.
spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Off:
            break;
    }
    return spdlog::level::off;
}

// critical folds into Error because Level has no such step; off and anything else become Off.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::Error;
        default:
            return Level::Off;
    }
}

}  // namespace

// base_sink already locks its own mutex around sink_it_; records_mutex also guards the vector
// against records() and clear(), which do not go through the sink.
struct LogCapture::Impl : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogRecord> records;
    std::mutex records_mutex;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(records_mutex);
        // Copies the logger name (the target), the file (empty when null) and the payload, because
        // the message only borrows them.
        records.push_back(LogRecord{std::string(msg.logger_name.data(), msg.logger_name.size()),
                                    from_spdlog(msg.level),
                                    msg.source.filename ? msg.source.filename : "", msg.source.line,
                                    std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

// Levels are ordered Trace=0 to Off=5: with threshold Info (2), Warn (3) passes and Debug (1) does
// not. Off itself passes the comparison when the threshold is Off, so the second test excludes it.
bool enabled(Level level) {
    return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed) &&
           level != Level::Off;
}

void emit(std::string_view target, Level level, const char* file, int line,
          std::string_view message) {
    // Checked again because emit can be called directly, not only through QLOG.
    if (!enabled(level)) return;
    spdlog::details::log_msg msg(
        spdlog::source_loc{file, line, ""}, spdlog::string_view_t(target.data(), target.size()),
        to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    auto& out = outputs();
    std::lock_guard lock(out.mutex);
    for (auto& sink : out.sinks) {
        try {
            sink->log(msg);
            // Flushing after every record leaves nothing waiting in a sink's buffer.
            sink->flush();
        } catch (const std::exception&) {
            // A failing output (disk full, closed stdout) must not take the caller down.
        }
    }
}

// All new sinks are built before the swap; a failure returns early and leaves the installed
// outputs and threshold as they were.
std::expected<void, std::string> install_logging(const std::filesystem::path& log_dir,
                                                 Level threshold, bool to_stdout) {
    std::vector<spdlog::sink_ptr> sinks;
    try {
        std::error_code ec;
        // An existing directory is no error here.
        std::filesystem::create_directories(log_dir, ec);
        if (ec)
            return std::unexpected("cannot create log directory " + log_dir.string() + ": " +
                                   ec.message());
        if (to_stdout) sinks.push_back(std::make_shared<StdoutRelay>());
        // The log tells what the user's captures were and where: for the user only.
        ::chmod(log_dir.c_str(), 0700);
        // after_open runs each time the sink opens a file, including after a rotation, so every
        // new file gets mode 0600.
        spdlog::file_event_handlers owner_only;
        owner_only.after_open = [](const spdlog::filename_t&, std::FILE* file) {
            if (file) ::fchmod(::fileno(file), 0600);
        };
        // One rotated file is kept; false means an existing log is appended to at start rather
        // than rotated.
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (log_dir / kLogFileName).string(), kMaxLogFileBytes, 1, false, owner_only));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Only the new sinks get the pattern; captures read the raw fields and do not use it.
    for (auto& sink : sinks) sink->set_pattern(kPattern);
    auto& out = outputs();
    {
        std::lock_guard lock(out.mutex);
        // In-memory captures (tests) stay, so a test still sees the records of
        // code that installs the real outputs itself (the setup step).
        for (auto& sink : out.sinks) {
            // Captures are recognised by their type alone.
            if (std::dynamic_pointer_cast<LogCapture::Impl>(sink)) sinks.push_back(sink);
        }
        // After the swap, `sinks` holds the replaced outputs.
        out.sinks.swap(sinks);
    }
    // The outputs replaced end here, outside the lock: standard output's may
    // wait a moment for its last lines.
    sinks.clear();
    g_threshold.store(static_cast<int>(threshold));
    return {};
}

// The threshold goes to Off first, so new records stop in enabled. Every sink, captures included,
// ends when `ended` goes out of scope after the lock is released.
void uninstall_logging() {
    g_threshold.store(static_cast<int>(Level::Off));
    auto& out = outputs();
    std::vector<spdlog::sink_ptr> ended;
    {
        std::lock_guard lock(out.mutex);
        ended.swap(out.sinks);
    }
}

// Appends without replacing; the threshold it sets then applies to every installed output.
LogCapture install_capture(Level threshold) {
    LogCapture capture;
    capture.impl = std::make_shared<LogCapture::Impl>();
    auto& out = outputs();
    {
        std::lock_guard lock(out.mutex);
        out.sinks.push_back(capture.impl);
    }
    g_threshold.store(static_cast<int>(threshold));
    return capture;
}

// Returns a copy made under the lock, so records_at and mentions iterate without holding it.
std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(impl->records_mutex);
    return impl->records;
}

std::vector<LogRecord> LogCapture::records_at(Level level) const {
    std::vector<LogRecord> out;
    for (auto& r : records())
        if (r.level == level) out.push_back(r);
    return out;
}

// A substring search in each record's message or target.
bool LogCapture::mentions(std::string_view text) const {
    for (auto& r : records()) {
        if (r.message.find(text) != std::string::npos || r.target.find(text) != std::string::npos)
            return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(impl->records_mutex);
    impl->records.clear();
}

}  // namespace quinsely::log
