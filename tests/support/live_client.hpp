// A service client wired to a loopback LiveService, on a clock of the test's choice.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/resource_api_client.hpp"
#include "runtime/clock.hpp"
#include "support/live_service.hpp"

namespace quinsely::testing {

inline constexpr const char* kTestResource = "res-42";

// The stall time-out stays out of the way unless a test asks for it: a manual
// clock moved by another track's pauses must not cut a healthy request.
inline api::ResourceApiClient live_client(
    const LiveService& service, std::shared_ptr<runtime::Clock> clock,
    std::chrono::nanoseconds stall_timeout = std::chrono::hours(24),
    std::string resource = kTestResource, runtime::Runtime runtime = {}) {
    api::ClientSettings settings;
    settings.base_url = service.base_url();
    settings.clock = std::move(clock);
    settings.runtime = std::move(runtime);
    settings.stall_timeout = stall_timeout;
    return api::ResourceApiClient(service.options().token, std::move(resource),
                                  std::move(settings));
}

}  // namespace quinsely::testing
