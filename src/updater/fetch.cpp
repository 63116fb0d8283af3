/*
 * Downloads a URL into memory after checking it with curl's own URL parser, which accepts only
 * HTTPS, or plain HTTP to the loopback host. `fetch` reuses the parsed handle for the transfer and
 * caps the body at `max_bytes` in the write callback. It reports each chunk together with the
 * announced total, then returns the body with the HTTP status.
 */
#include "updater/fetch.hpp"

#include <cctype>
#include <memory>
#include <new>
#include <utility>

#include "api/curl_handles.hpp"
#include "config/app_config.hpp"

namespace quinsely::updater {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than 1 byte/s for this long is cut (a dead peer), while a
// large download on a slow link goes on for as long as it moves.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;

struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlCleanup>;

struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// Returns the part lower-cased, or empty when curl has none, so scheme and host compare without
// regard to case.
std::string url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || !raw) return {};
    std::unique_ptr<char, CurlFree> owned(raw);
    std::string text(raw);
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as an IPv4 literal.
    return host.starts_with("127.") &&
           host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The URL as curl itself reads it (so the check and the transfer agree on
// scheme and host), with the scheme curl may use: "https", or "http" towards
// the loopback host.
Result<std::pair<Url, std::string>> parse_fetchable(std::string_view url) {
    Url parsed(curl_url());
    // A null handle can only mean that allocation failed, so it is reported like any other
    // out-of-memory condition.
    if (!parsed) throw std::bad_alloc();
    const std::string text(url);
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return fail(shown_url(url) + " is not a URL");
    }
    auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    // curl can accept a URL that has no host; such a URL is refused as well.
    if (host.empty()) return fail(shown_url(url) + " is not a URL");
    if (scheme != "https" && !(scheme == "http" && is_loopback_host(host))) {
        return fail(shown_url(url) + " is not an HTTPS URL");
    }
    return std::pair{std::move(parsed), std::move(scheme)};
}

struct Transfer {
    Fetched fetched;
    std::size_t max_bytes = 0;
    bool too_large = false;
    const ChunkCallback* on_chunk = nullptr;
    CURL* easy = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    auto& body = transfer.fetched.body;
    // `body.size()` never exceeds `max_bytes`, so the subtraction cannot wrap. With a 10-byte
    // limit, 8 bytes held and a 3-byte chunk, 3 > 2, so the transfer is aborted.
    if (length > transfer.max_bytes - body.size()) {
        transfer.too_large = true;
        return 0;  // aborts the transfer
    }
    body.insert(body.end(), data, data + length);
    // Progress reporting is optional: a null pointer or an empty function skips it.
    if (transfer.on_chunk && *transfer.on_chunk) {
        curl_off_t total = -1;
        curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        std::optional<std::uint64_t> announced;
        // curl gives -1 when the size is unknown, which becomes no announced total.
        if (total >= 0) announced = static_cast<std::uint64_t>(total);
        (*transfer.on_chunk)(length, announced);
    }
    return length;
}

}  // namespace

std::string shown_url(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

Result<void> check_fetchable(std::string_view url) {
    if (auto parsed = parse_fetchable(url); !parsed) return std::unexpected(parsed.error());
    return {};
}

Result<Fetched> fetch(std::string_view url, std::size_t max_bytes, const ChunkCallback& on_chunk) {
    auto parsed = parse_fetchable(url);
    if (!parsed) return std::unexpected(parsed.error());
    const auto& [target, scheme] = *parsed;
    auto easy = api::curl::make_easy();
    if (!easy) return fail("cannot start an HTTP transfer: out of memory");

    const std::string user_agent =
        std::string(config::kPackageName) + "/" + std::string(config::kVersion);
    char error_text[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.max_bytes = max_bytes;
    transfer.on_chunk = &on_chunk;
    transfer.easy = easy.get();

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_CURLU, target.get());
    // The first request may use only the checked scheme, and the redirects below only HTTPS, so a
    // start over loopback HTTP cannot be redirected to another plain HTTP host.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    // A proxy cannot reach this machine's loopback host.
    if (scheme == "http") curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Stops curl from using signals for its timeouts, which matters in a threaded program.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // An empty string offers every encoding curl supports and has curl decode the answer, so
    // `max_bytes` limits the decoded body.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(h);
    // Checked before the curl code, since aborting in `on_body` makes curl fail with a write error
    // that would hide the size limit.
    if (transfer.too_large) {
        return fail("the answer of " + shown_url(url) + " is larger than " +
                    std::to_string(max_bytes) + " bytes");
    }
    if (code != CURLE_OK) {
        // The error buffer holds the more specific text when curl has filled it.
        std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
        return fail("cannot fetch " + shown_url(url) + ": " + detail);
    }
    // An HTTP error status such as 404 still returns success here, so callers must check `status`
    // themselves.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.fetched.status);
    return std::move(transfer.fetched);
}

}  // namespace quinsely::updater
