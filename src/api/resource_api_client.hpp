// The agent's client of the service's HTTP API for one resource (one capture).
// Every call is a POST of a JSON body with the bearer token to
// "{web app URL}/api/resources/{resource id}{path}".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/http_client.hpp"
#include "error/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "util/json.hpp"

namespace quinsely::api {

// Where and how a client reaches the service.
struct ClientSettings {
    // None: the resolved web app URL, read at each call.
    std::optional<std::string> base_url;
    std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
    // Runs the fire-and-forget calls.
    runtime::Runtime runtime;
    std::chrono::nanoseconds stall_timeout = HttpClient::kDefaultStallTimeout;
};

// How a client's calls end once the capture they serve is ending.
struct Winding {
    // The capture was asked to stop: no call pauses for another attempt.
    std::stop_token no_retry;
    // The agent is quitting: a transfer that moves nothing for a moment is cut.
    std::stop_token hurry;
};

// `text` as one URL path segment: everything but letters, digits, "-", ".",
// "_" and "~" percent-encoded, and the dot segments "." and ".." written
// encoded so that no URL parser resolves them.
std::string encode_path_segment(std::string_view text);

class ResourceApiClient {
  public:
    // A client with a new HTTP client, talking to the resolved web app URL.
    // Throws ("Failed to build HTTP client") when the HTTP client cannot be built.
    ResourceApiClient(std::string token, std::string resource_id);
    ResourceApiClient(std::string token, std::string resource_id, ClientSettings settings);

    // POSTs until a 2xx reply (returned with its body), an immediate failure
    // (4xx other than 408/429) or the 180 s of its back-off are used up.
    Result<HttpResponse> send(std::string_view path, const util::ServiceJson& body) const;
    // `send`, reply dropped.
    Result<void> post_ok(std::string_view path, const util::ServiceJson& body) const;
    // `send`, then the reply decoded into T (through nlohmann's `from_json`);
    // a 2xx reply that does not decode fails at once.
    template <class T>
    Result<T> post_json(std::string_view path, const util::ServiceJson& body) const;

    // `post_ok` on a copy of the client in a detached task; failures are logged.
    void spawn_post(std::string path, util::ServiceJson body) const;
    // One POST to "/live/event" from a detached task; no retry.
    void spawn_live_event(util::ServiceJson body) const;

    // A copy whose calls (and those of its copies) wind down with `winding`.
    ResourceApiClient winding_down_with(Winding winding) const;
    const Winding& winding() const { return winding_; }

    // "{base}/api/resources/{resource id}{path}", each segment of the resource
    // id and the path percent-encoded.
    std::string service_url(std::string_view path) const;
    const std::string& resource_id() const { return resource_id_; }
    const HttpClient& http() const;
    const std::shared_ptr<runtime::Clock>& clock() const;
    runtime::Runtime runtime() const;

  private:
    struct Shared;
    std::vector<std::string> post_headers() const;
    Result<util::ServiceJson> parse_reply(std::string_view path, const HttpResponse& reply) const;
    static Error decode_error(std::string_view path, std::string decoder_text);

    std::shared_ptr<const Shared> shared_;
    std::string token_;
    std::string resource_id_;
    Winding winding_;
};

template <class T>
Result<T> ResourceApiClient::post_json(std::string_view path, const util::ServiceJson& body) const {
    auto reply = send(path, body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto value = parse_reply(path, *reply);
    if (!value) return std::unexpected(std::move(value.error()));
    try {
        return value->template get<T>();
    } catch (const util::ServiceJson::exception& e) {
        return std::unexpected(decode_error(path, e.what()));
    }
}

}  // namespace quinsely::api
