// A small blocking HTTP client over libcurl. Copies share one set of caches
// (DNS, TLS sessions); each thread keeps one easy handle whose connections are
// reused by every request made on that thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"

namespace quinsely::api {

struct HttpRequest {
    std::string method;  // "POST" or "PUT"
    std::string url;
    // Extra header lines, "Name: value".
    std::vector<std::string> headers;
    // Sent unchanged; it must stay alive while `perform` runs (no copy is made).
    std::string_view body;
    // False: the reply body is discarded unread.
    bool keep_body = true;
    // Once requested (the agent is quitting), a transfer that moves no byte for
    // `HttpClient::kHurriedStallTimeout` is cut.
    std::stop_token hurry;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // Set when the head arrived but the body could not be read whole.
    std::optional<std::string> body_error;
};

// No response head arrived: the request could not be built or sent, the
// connection failed, or the transfer stalled.
struct TransportError {
    std::string message;
    // The request can never be sent as it is (a URL or header the HTTP library
    // refuses): asking again cannot help.
    bool permanent = false;
    const std::string& text() const { return message; }
};

class HttpClient {
  public:
    // A transfer that moves no byte in either direction for this long is cut.
    // Long enough that a healthy multi-megabyte upload on a slow link (which
    // moves bytes every few milliseconds) is never cut; short enough that a dead
    // peer costs only a small part of a segment's 180 s.
    static constexpr std::chrono::seconds kDefaultStallTimeout{30};
    // The stall limit of a hurried request: long enough for a live service's
    // answer, short enough that a quit never waits on a dead one.
    static constexpr std::chrono::seconds kHurriedStallTimeout{1};
    // Reply bodies larger than this are not kept; the reply counts as unreadable.
    static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

    struct Options {
        std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
        std::chrono::nanoseconds stall_timeout = kDefaultStallTimeout;
    };

    // Throws std::runtime_error when libcurl cannot be set up.
    explicit HttpClient(Options options);
    HttpClient() : HttpClient(Options{}) {}

    // Blocks until the whole reply has arrived, or the transport failed.
    std::expected<HttpResponse, TransportError> perform(const HttpRequest& request) const;

    const std::shared_ptr<runtime::Clock>& clock() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quinsely::api
