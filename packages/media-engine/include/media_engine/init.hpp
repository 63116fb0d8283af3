// Once-only initialisation of GStreamer and the editing services.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "media_engine/error.hpp"

namespace media_engine {

// Initialises GStreamer and GES on the first call; every call returns the
// stored outcome (a failure is never retried). Safe from any thread.
MediaResult<void> init();

namespace detail {
// A cell filled exactly once with an outcome (none = success, text = failure).
class InitCell {
public:
    MediaResult<void> get_or_init(const std::function<std::optional<std::string>()>& initialise);

private:
    std::once_flag once_;
    std::optional<std::string> failure_;
};
}  // namespace detail

}  // namespace media_engine
