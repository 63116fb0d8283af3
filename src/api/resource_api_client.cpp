/*
 * Builds the service URLs for one resource and POSTs JSON bodies to them over a shared HttpClient,
 * retrying through a Backoff until a 2xx reply, a final refusal, a permanent transport error or
 * the end of the back-off. Copies of a ResourceApiClient share one immutable Shared block (HTTP
 * client, base URL, runtime), so a copy captured by a detached task uses the same HTTP client;
 * only the token, resource id and Winding belong to each copy. `send` is the core that `post_ok`,
 * `post_json` and `spawn_post` go through, while `spawn_live_event` makes one attempt with the
 * reply body discarded.
 */
#include "api/resource_api_client.hpp"

#include <stdexcept>

#include "api/backoff.hpp"
#include "api/status.hpp"
#include "config/web_app_url.hpp"
#include "logging/log.hpp"
#include "text/utf8.hpp"

namespace quinsely::api {
namespace {

constexpr const char* kTarget = "quinsely_desktop::api";
constexpr std::string_view kLiveEventPath = "/live/event";

// Any exception from the HttpClient constructor is replaced by the one fixed message that the
// public constructor documents.
HttpClient build_http_client(const ClientSettings& settings) {
    try {
        return HttpClient(HttpClient::Options{settings.clock, settings.stall_timeout});
    } catch (const std::exception&) {
        throw std::runtime_error("Failed to build HTTP client");
    }
}

// Only final statuses arrive here, because HttpClient reports a response only once a head with
// status 200 or more has arrived.
bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// 4xx answers other than 408 and 429 are final: asking again cannot help.
bool is_refusal(long status) {
    // 408 and 429 fall through to the back-off in `send`, as do 3xx and 5xx replies.
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

// Codes below 500 are labelled client, others server; e.g. 404 gives "HTTP status client error
// (404 Not Found)".
std::string status_error_text(long status) {
    return fmt::format("HTTP status {} error ({})", status < 500 ? "client" : "server",
                       status_text(status));
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
    // An unencoded "." or ".." would be collapsed by URL normalisation; longer runs such as "..."
    // are not dot segments and pass through unchanged.
    if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The unsigned byte is what gets formatted, so a UTF-8 byte such as 0xC3 becomes "%C3"
        // rather than a negative value.
        const auto byte = static_cast<unsigned char>(c);
        // Plain ASCII ranges: no byte of a multi-byte UTF-8 character passes, so each such byte is
        // encoded separately.
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            // Two upper-case hex digits per byte, e.g. a space becomes "%20" and "/" becomes
            // "%2F", so a slash inside a segment never splits it.
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

// Immutable after construction and shared by every copy of the client, including the copies held
// by detached tasks.
struct ResourceApiClient::Shared {
    HttpClient http;
    std::optional<std::string> base_url;
    runtime::Runtime runtime;
};

ResourceApiClient::ResourceApiClient(std::string token, std::string resource_id)
    : ResourceApiClient(std::move(token), std::move(resource_id), ClientSettings{}) {}

// The clock and stall timeout go into the HttpClient; base_url and runtime are moved into Shared.
// If the HTTP client cannot be built, the exception leaves the constructor and no client exists.
ResourceApiClient::ResourceApiClient(std::string token, std::string resource_id,
                                     ClientSettings settings)
    : shared_(std::make_shared<const Shared>(Shared{
          build_http_client(settings), std::move(settings.base_url), std::move(settings.runtime)})),
      token_(std::move(token)),
      resource_id_(std::move(resource_id)) {}

const HttpClient& ResourceApiClient::http() const {
    return shared_->http;
}
const std::shared_ptr<runtime::Clock>& ResourceApiClient::clock() const {
    // The clock kept in the HttpClient's options, which is the real clock when the settings gave
    // none.
    return shared_->http.clock();
}
runtime::Runtime ResourceApiClient::runtime() const {
    return shared_->runtime;
}

// The copy shares `shared_`, so only the token, resource id and Winding are duplicated; the
// original keeps its own Winding.
ResourceApiClient ResourceApiClient::winding_down_with(Winding winding) const {
    ResourceApiClient copy = *this;
    copy.winding_ = std::move(winding);
    return copy;
}

std::string ResourceApiClient::service_url(std::string_view path) const {
    // Without a base URL from the settings, the web app URL is looked up again each time a URL is
    // built.
    const std::string& base = shared_->base_url ? *shared_->base_url : config::web_app_url();
    // The resource id is one segment, e.g. id "a/b" gives ".../api/resources/a%2Fb".
    std::string url = fmt::format("{}/api/resources/{}", base, encode_path_segment(resource_id_));
    // Each segment of the path stays one segment: "/" separates, nothing else does.
    std::size_t at = 0;
    // Slashes are copied as they are and each run between them is encoded, e.g. "/live/stop" stays
    // as it is and "/a b/.." becomes "/a%20b/%2E%2E"; an empty path yields the bare resource URL.
    while (at < path.size()) {
        if (path[at] == '/') {
            url.push_back('/');
            ++at;
            continue;
        }
        // find returns npos when no slash follows; min clamps it to the end of the path.
        const std::size_t end = std::min(path.find('/', at), path.size());
        url += encode_path_segment(path.substr(at, end - at));
        at = end;
    }
    return url;
}

std::vector<std::string> ResourceApiClient::post_headers() const {
    // The token is inserted verbatim; a CR or LF in it makes HttpClient refuse the request as
    // permanent, so `send` fails at once.
    return {"Authorization: Bearer " + token_, "Content-Type: application/json"};
}

Result<HttpResponse> ResourceApiClient::send(std::string_view path,
                                             const util::ServiceJson& body) const {
    const std::string url = service_url(path);
    const std::string label = fmt::format("POST {}", path);
    // The back-off is given the client's clock and the no_retry token; when its wait fails, its
    // error ends `send`.
    Backoff backoff(label, clock(), winding_.no_retry);
    for (;;) {
        // Serialised again on each attempt; the request only views `text`, which must outlive the
        // perform call.
        const std::string text = util::compact(body);
        HttpRequest request{"POST", url, post_headers(), text};
        request.hurry = winding_.hurry;
        auto reply = http().perform(request);
        // Transport errors that are not permanent, stalls included, are logged and retried.
        if (!reply) {
            // A URL the HTTP library refuses stays refused.
            if (reply.error().permanent) {
                return fail(fmt::format("{} failed: {}", label, reply.error().text()));
            }
            QLOG_WARN(kTarget, "{}: {}", label, reply.error().text());
        } else if (is_success(reply->status)) {
            // Returned even when body_error is set: the request counts as sent, and parse_reply
            // reports the unreadable body if the caller decodes it.
            return std::move(*reply);
        } else if (is_refusal(reply->status)) {
            // A body that was not read whole is left out of the message rather than quoted in
            // part.
            const std::string body_text = reply->body_error ? "" : text::utf8_lossy(reply->body);
            return fail(
                fmt::format("{} failed: {} - {}", label, status_text(reply->status), body_text));
        }
        // Reached after a retryable transport error or any status that is neither 2xx nor a final
        // refusal: 3xx, 408, 429 and 5xx.
        if (auto waited = backoff.wait(); !waited) return std::unexpected(waited.error());
    }
}

Result<void> ResourceApiClient::post_ok(std::string_view path,
                                        const util::ServiceJson& body) const {
    auto reply = send(path, body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

Error ResourceApiClient::decode_error(std::string_view path, std::string decoder_text) {
    return Error::context(fmt::format("Failed to parse response from {}", path),
                          Error::message(std::move(decoder_text)));
}

Result<util::ServiceJson> ResourceApiClient::parse_reply(std::string_view path,
                                                         const HttpResponse& reply) const {
    // A body that was not read whole is reported with HttpClient's reason, e.g. the size cap,
    // instead of being parsed.
    if (reply.body_error) return std::unexpected(decode_error(path, *reply.body_error));
    try {
        return util::ServiceJson::parse(reply.body);
    } catch (const util::ServiceJson::exception& e) {
        return std::unexpected(decode_error(path, e.what()));
    }
}

void ResourceApiClient::spawn_post(std::string path, util::ServiceJson body) const {
    // The task holds its own copy of the client, path and body, so none of them depends on the
    // caller staying alive.
    runtime().spawn(
        [client = *this, path = std::move(path), body = std::move(body)] {
            if (auto posted = client.post_ok(path, body); !posted) {
                QLOG_WARN(kTarget, "POST {} failed: {}", path, posted.error().text());
            }
        },
        "quinsely-post");
}

void ResourceApiClient::spawn_live_event(util::ServiceJson body) const {
    // Built here, so the URL and body are fixed when the caller hands the event over.
    HttpRequest request{"POST", service_url(kLiveEventPath), post_headers(), {}};
    request.hurry = winding_.hurry;
    runtime().spawn(
        [client = *this, request = std::move(request), text = util::compact(body)]() mutable {
            request.body = text;
            // The write callback then drops the body unread; only the status matters here.
            request.keep_body = false;
            auto reply = client.http().perform(request);
            if (!reply) {
                QLOG_WARN(kTarget, "POST /live/event failed: {}", reply.error().text());
            } else if (reply->status >= 400 && reply->status <= 599) {
                QLOG_WARN(kTarget, "POST /live/event failed: {}", status_error_text(reply->status));
            }
        },
        "quinsely-event");
}

}  // namespace quinsely::api
