// The one logging facade. Every record carries its target (the module path of
// its origin, e.g. "quinsely_desktop::capture::commands") with source file and
// line. Records below the installed threshold are dropped before they are
// formatted; before installation every record is dropped.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace quinsely::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

bool enabled(Level level);
void emit(std::string_view target, Level level, const char* file, int line, std::string_view message);

}  // namespace quinsely::log

#define QLOG(target, level, ...)                                                                \
    do {                                                                                        \
        if (::quinsely::log::enabled(level)) {                                                  \
            ::quinsely::log::emit((target), (level), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
        }                                                                                       \
    } while (0)

#define QLOG_INFO(target, ...) QLOG(target, ::quinsely::log::Level::Info, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG(target, ::quinsely::log::Level::Warn, __VA_ARGS__)
#define QLOG_ERROR(target, ...) QLOG(target, ::quinsely::log::Level::Error, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG(target, ::quinsely::log::Level::Debug, __VA_ARGS__)
