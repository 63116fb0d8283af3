#include "api/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "api/curl_handles.hpp"

namespace quinsely::api {

struct HttpClient::Impl {
    Options options;
    std::shared_ptr<curl::Share> share = std::make_shared<curl::Share>();
};

namespace {

// One easy handle per thread: it owns that thread's live connections. The
// share it is attached to is kept alive here and released after the handle.
struct ThreadHandle {
    std::shared_ptr<curl::Share> share;
    curl::Easy easy;
};
thread_local ThreadHandle t_handle;

struct Upload {
    std::string_view data;
    std::size_t offset = 0;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& upload = *static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload.data.size() - upload.offset);
    std::memcpy(buffer, upload.data.data() + upload.offset, n);
    upload.offset += n;
    return n;
}

// libcurl rewinds the body when it must send it again on a new connection.
int seek_body(void* user, curl_off_t offset, int origin) {
    auto& upload = *static_cast<Upload*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > upload.data.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    upload.offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

struct Reply {
    CURL* handle = nullptr;
    bool keep_body = true;
    bool head_complete = false;
    bool too_large = false;
    std::string body;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reply = *static_cast<Reply*>(user);
    const std::size_t n = size * count;
    if (!reply.keep_body) return n;
    if (reply.body.size() + n > HttpClient::kMaxBodyBytes) {
        reply.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    reply.body.append(data, n);
    return n;
}

// Notes when the head of a final (non-1xx) response is complete: from then on
// a failure concerns the body only.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reply = *static_cast<Reply*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(reply.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) reply.head_complete = true;
    }
    return size * count;
}

// Cuts a transfer that moved no byte for the stall time-out, on the client's clock.
struct StallWatch {
    runtime::Clock* clock;
    std::chrono::nanoseconds limit;
    std::stop_token hurry;
    runtime::Clock::Instant last_progress;
    curl_off_t last_total = 0;
    bool stalled = false;
};

int watch_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& watch = *static_cast<StallWatch*>(user);
    const auto now = watch.clock->now();
    if (dlnow + ulnow != watch.last_total) {
        watch.last_total = dlnow + ulnow;
        watch.last_progress = now;
        return 0;
    }
    const auto limit =
        watch.hurry.stop_requested()
            ? std::min<std::chrono::nanoseconds>(watch.limit, HttpClient::kHurriedStallTimeout)
            : watch.limit;
    if (now - watch.last_progress >= limit) {
        watch.stalled = true;
        watch.limit = limit;
        return 1;
    }
    return 0;
}

// Failures of the request itself, not of the network or the peer.
bool is_permanent(CURLcode code) {
    return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
           code == CURLE_NOT_BUILT_IN || code == CURLE_BAD_FUNCTION_ARGUMENT;
}

std::string failure_text(CURLcode code, const char* detail) {
    return detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

}  // namespace

HttpClient::HttpClient(Options options) : impl_(std::make_shared<Impl>()) {
    if (!options.clock) options.clock = runtime::real_clock();
    impl_->options = std::move(options);
}

const std::shared_ptr<runtime::Clock>& HttpClient::clock() const {
    return impl_->options.clock;
}

std::expected<HttpResponse, TransportError> HttpClient::perform(const HttpRequest& request) const {
    auto& slot = t_handle;
    if (!slot.easy) slot.easy = curl::make_easy();
    if (!slot.easy) return std::unexpected(TransportError{"could not create a libcurl handle"});
    CURL* h = slot.easy.get();
    // Reset keeps the handle's live connections and caches, drops the options.
    curl_easy_reset(h);
    if (slot.share != impl_->share) {
        curl_easy_setopt(h, CURLOPT_SHARE, impl_->share->get());
        slot.share = impl_->share;
    }

    curl::HeaderList headers;
    bool headers_ok = true;
    for (const auto& line : request.headers) {
        // A line break would smuggle in further headers; the line itself may
        // hold a secret, so the message never quotes it.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return std::unexpected(
                TransportError{"a request header holds a control character", true});
        }
        headers_ok = headers_ok && headers.append(line);
    }
    // Upload the body straight away rather than waiting for "100 Continue".
    headers_ok = headers_ok && headers.append("Expect:");
    if (!headers_ok) return std::unexpected(TransportError{"could not build the request headers"});

    char detail[CURL_ERROR_SIZE] = {};
    Upload upload{request.body};
    Reply reply{h, request.keep_body};
    StallWatch watch{impl_->options.clock.get(), impl_->options.stall_timeout, request.hurry,
                     impl_->options.clock->now()};
    const auto stall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(watch.limit);

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Only web transports: a URL handed over by the service never reaches a
    // local file or another protocol.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(stall_ms.count()));
    if (request.method == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_body);
        curl_easy_setopt(h, CURLOPT_READDATA, &upload);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_body);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        if (request.method != "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &read_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &watch_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);

    const CURLcode code = curl_easy_perform(h);
    // The header list and callbacks' data die with this frame.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    std::string failure;
    if (watch.stalled) {
        const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(watch.limit);
        failure =
            fmt::format("no data moved for {:g}s", static_cast<double>(limit_ms.count()) / 1000);
    } else if (reply.too_large) {
        failure = fmt::format("reply body larger than {} bytes", kMaxBodyBytes);
    } else if (code != CURLE_OK) {
        failure = failure_text(code, detail);
    }
    if (!reply.head_complete) {
        if (failure.empty()) failure = "no response from the server";
        return std::unexpected(TransportError{std::move(failure), is_permanent(code)});
    }
    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(reply.body);
    if (!failure.empty()) response.body_error = std::move(failure);
    return response;
}

}  // namespace quinsely::api
