/*
 * Moves each capture track's segments from its channel to presigned URLs and tells the service
 * about each stored media segment. spawn_upload creates the two channels and one outer task; that
 * task runs one task per track, joins both and then posts "/live/finalize". Each track task drives
 * a SegmentUploader through run_track. init fetches the first URLs, then store PUTs every chunk,
 * and url asks for more URLs once the index passes the held list. A failure ends only its own
 * track, and track_failure_text turns it into page text by reading back the service client's error
 * wording.
 */
#include "capture/uploader.hpp"

#include <fmt/format.h>

#include <utility>

#include "api/backoff.hpp"
#include "api/status.hpp"
#include "logging/log.hpp"

namespace quinsely::capture {
namespace {

constexpr const char* kSessionTarget = "quinsely_desktop::capture::commands";
constexpr const char* kUploaderTarget = "quinsely_desktop::capture::uploader";
// This is the longest reason kept from a refusal body, in bytes; the cut may fall shorter so that
// it stays on a UTF-8 character boundary.
constexpr std::size_t kMaxReasonBytes = 200;

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The content type becomes a request header: a line break in it would let the
// reply smuggle further headers into our PUTs.
void require_header_safe(const std::string& value, const char* key) {
    // The explicit length 3 keeps the NUL in the set; without it the literal would end at the line
    // feed.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw util::ServiceJson::other_error::create(
            501, fmt::format("\"{}\" holds a control character", key), nullptr);
    }
}

void track_stopped(Track track, const std::string& why, const OnFailure& on_failure) {
    QLOG_ERROR(kSessionTarget, "{} upload stopped: {}", text_name(track), why);
    if (on_failure) on_failure(track_failure_text(track, why));
}

void run_track(const api::ResourceApiClient& client, Track track, TrackReceiver& chunks,
               const OnFailure& on_failure) {
    SegmentUploader uploader(client, track);
    auto stopped = [&](const Error& error) { track_stopped(track, error.text(), on_failure); };
    // Both tracks ask for their URLs as soon as the upload starts.
    if (auto ready = uploader.init(); !ready) return stopped(ready.error());
    // recv yields nothing once the channel is closed and drained, which is the normal end of a
    // track.
    while (auto chunk = chunks.recv()) {
        // An init chunk uses the init URL and takes no media index, so the first media chunk is
        // still segment 0.
        if (chunk->is_init) {
            if (auto stored = uploader.store(SegmentKey::init(), chunk->data); !stored) {
                return stopped(stored.error());
            }
            continue;
        }
        // The index advances only after a successful PUT, so no number is skipped; after three
        // stored segments, the next one is 3.
        const std::uint32_t index = uploader.next_index();
        if (auto stored = uploader.store(SegmentKey::media(index), chunk->data); !stored) {
            return stopped(stored.error());
        }
        uploader.advance();
        const auto now = runtime::unix_millis(client.clock()->wall_now());
        client.spawn_live_event(chunk_ready_event(client.resource_id(), track, index, now));
    }
}

}  // namespace

// Worked example: in "POST /live/init failed: {rest}", the path is the text from index 5 up to "
// failed: ", here "/live/init". The first three characters of rest must be digits, say 404, and
// rest must then begin with status_text(404) followed by " - ". Otherwise the result is none.
std::optional<ServiceRefusal> service_refusal(std::string_view error_text) {
    // The service client words a refusal "POST {path} failed: {status} - {body}".
    if (!error_text.starts_with("POST /")) return std::nullopt;
    constexpr std::string_view kFailed = " failed: ";
    const auto at = error_text.find(kFailed);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = error_text.substr(at + kFailed.size());
    if (rest.size() < 3) return std::nullopt;
    long status = 0;
    for (const char c : rest.substr(0, 3)) {
        if (c < '0' || c > '9') return std::nullopt;
        status = status * 10 + (c - '0');
    }
    const std::string head = api::status_text(status) + " - ";
    // Any 4xx counts here, 408 and 429 included; a 5xx text gives none and is later worded as lost
    // contact.
    if (status < 400 || status > 499 || !rest.starts_with(head)) return std::nullopt;
    // One short line of the body: the page shows it as it is.
    const std::string_view body = rest.substr(head.size());
    std::size_t end = std::min(body.find_first_of("\r\n"), body.size());
    // Example: a 250-byte single-line body is cut to 200 bytes. The cut then steps back while byte
    // 200 is a continuation byte (10xxxxxx), so it lands before a character's lead byte.
    if (end > kMaxReasonBytes) {
        end = kMaxReasonBytes;
        // Never cut a character in half.
        while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    }
    const std::string_view reason = body.substr(0, end);
    // Index 5 skips "POST ", so the path keeps its leading slash.
    const std::string_view path = error_text.substr(5, at - 5);
    return ServiceRefusal{status, std::string(reason), std::string(path)};
}

// Any text that is not a POST refusal gets the lost-contact wording, including store's own refusal
// texts, which begin with the track label.
std::string track_failure_text(Track track, std::string_view why) {
    const auto refusal = service_refusal(why);
    if (!refusal) {
        return fmt::format("{} stopped reaching the server, so the capture was stopped.",
                           text_name(track));
    }
    if (refusal->status == 401 || refusal->status == 403) {
        return fmt::format(
            "The service refused the token ({}), so the capture was stopped. Sign in again, "
            "then start a new capture.",
            api::status_text(refusal->status));
    }
    // The call the service refused, and its own words why when it gave any.
    const std::string what =
        refusal->path == "/live/init" ? fmt::format("to start the {} upload", wire_name(track))
        : refusal->path == "/live/more-urls"
            ? fmt::format("further addresses for the {} upload", wire_name(track))
            : fmt::format("the {} upload", wire_name(track));
    return fmt::format("The service refused {} ({}{}{}), so the capture was stopped.", what,
                       api::status_text(refusal->status), refusal->reason.empty() ? "" : ": ",
                       refusal->reason);
}

// get finds this function by argument-dependent lookup. A missing key throws from at(), and a
// content type holding CR, LF or NUL throws after all three fields are read.
void from_json(const util::ServiceJson& json, InitResponse& reply) {
    json.at("initUrl").get_to(reply.init_url);
    json.at("segmentUrls").get_to(reply.segment_urls);
    json.at("contentType").get_to(reply.content_type);
    require_header_safe(reply.content_type, "contentType");
}

void from_json(const util::ServiceJson& json, MoreUrlsResponse& reply) {
    json.at("segmentUrls").get_to(reply.segment_urls);
}

SegmentUploader::SegmentUploader(api::ResourceApiClient api, Track track)
    : api_(std::move(api)), track_(track) {}

// On success, the init URL, the held segment URLs and the content type are all replaced; on
// failure, the old values stay. store calls this again after a 403 on the init segment.
Result<void> SegmentUploader::init() {
    const util::ServiceJson body = {{"track", wire_name(track_)}};
    auto reply = api_.post_json<InitResponse>("/live/init", body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    init_url_ = std::move(reply->init_url);
    segment_urls_ = std::move(reply->segment_urls);
    content_type_ = std::move(reply->content_type);
    return {};
}

Result<std::string> SegmentUploader::url(SegmentKey key) {
    if (key.is_init()) {
        if (!init_url_) return fail("Upload not initialized");
        return *init_url_;
    }
    const std::uint32_t i = *key.media_index;
    if (i < segment_urls_.size()) return segment_urls_[i];

    // Example: holding URLs for segments 0 and 1 and asked for segment 4, the request sends
    // startSegment 4. Entries 2 and 3 become empty strings, and the reply's first URL becomes
    // entry 4.
    const util::ServiceJson body = {{"startSegment", i}, {"track", wire_name(track_)}};
    auto reply = api_.post_json<MoreUrlsResponse>("/live/more-urls", body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The reply's first URL belongs to segment i: the list must hold exactly i
    // entries before it, so a shorter list is padded rather than misnumbered.
    segment_urls_.resize(i);
    for (auto& fresh : reply->segment_urls) segment_urls_.push_back(std::move(fresh));
    if (i < segment_urls_.size()) return segment_urls_[i];
    return fail(fmt::format("No presigned URL for {} segment {}", text_name(track_), i));
}

// The loop ends on a 2xx reply, a final refusal, or a failed back-off wait. A 403 is taken as
// expired addresses: the init segment re-runs init, and a media segment drops its URL and all
// later ones so that url asks again. Any other 4xx except 408 and 429 fails at once. 5xx, 408,
// 429, transport errors that are not permanent, and a missing URL all wait and retry.
Result<void> SegmentUploader::store(SegmentKey key, const Bytes& bytes) {
    const std::string label = fmt::format("{} upload", text_name(track_));
    // A new Backoff is made for each call, so one segment's retries share no state with the next
    // segment's.
    api::Backoff backoff(label, api_.clock(), api_.winding().no_retry);
    // The bytes are sent from the chunk itself on every attempt; nothing changes them.
    const std::string_view body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (;;) {
        if (auto target = url(key); !target) {
            QLOG_WARN(kUploaderTarget, "{}: no URL yet: {}", label, target.error().text());
        } else {
            const std::string content_type =
                content_type_.empty() ? "Content-Type;" : "Content-Type: " + content_type_;
            api::HttpRequest request{"PUT", std::move(*target), {content_type}, body, false};
            request.hurry = api_.winding().hurry;
            auto reply = api_.http().perform(request);
            if (!reply && reply.error().permanent) {
                // The address the service gave can never be used as it is.
                return fail(fmt::format("{} refused: {}", label, reply.error().text()));
            }
            if (reply) {
                const long status = reply->status;
                if (is_success(status)) return {};
                if (status == 403) {
                    if (key.is_init()) {
                        // A failed re-init is only logged, and the next attempt uses whatever init
                        // URL is still held.
                        if (auto again = init(); !again) {
                            QLOG_WARN(kUploaderTarget, "{}", again.error().text());
                        }
                    } else if (segment_urls_.size() > *key.media_index) {
                        // Forget this URL and all later ones: they expired together.
                        segment_urls_.resize(*key.media_index);
                    }
                } else if (status >= 400 && status <= 499 && status != 408 && status != 429) {
                    return fail(fmt::format("{} refused: Some({:03})", label, status));
                }
            }
        }
        // This is reached after every failed attempt; a failed wait ends the store with the
        // back-off's own error.
        if (auto waited = backoff.wait(); !waited) return std::unexpected(waited.error());
    }
}

util::ServiceJson chunk_ready_event(const std::string& resource_id, Track track,
                                    std::uint32_t index, std::uint64_t timestamp_ms) {
    return util::ServiceJson{{"index", index},
                             {"resourceId", resource_id},
                             {"timestamp", timestamp_ms},
                             {"track", wire_name(track)},
                             {"type", "chunkReady"}};
}

void upload_track(api::ResourceApiClient client, Track track, TrackReceiver chunks,
                  const OnFailure& on_failure) {
    run_track(client, track, chunks, on_failure);
    // `chunks` goes here: later sends fail and whatever is queued is discarded.
}

UploadHandles spawn_upload(api::ResourceApiClient client, OnFailure on_failure) {
    auto [video_tx, video_rx] = runtime::channel<TrackChunk>();
    auto [audio_tx, audio_rx] = runtime::channel<TrackChunk>();
    // The runtime is taken here, before client is moved into the task's captures.
    auto runtime = client.runtime();
    auto task = runtime.spawn(
        [client = std::move(client), video_rx = std::move(video_rx), audio_rx = std::move(audio_rx),
         on_failure = std::move(on_failure)]() mutable {
            // Each track task gets its own copy of client but refers to the outer task's
            // on_failure. That object outlives both track tasks because both are joined below.
            auto run = [&](Track track, TrackReceiver chunks) {
                return client.runtime().spawn(
                    [client, track, chunks = std::move(chunks), &on_failure]() mutable {
                        upload_track(client, track, std::move(chunks), on_failure);
                    },
                    track == Track::Video ? "upload-video" : "upload-audio");
            };
            auto video = run(Track::Video, std::move(video_rx));
            auto audio = run(Track::Audio, std::move(audio_rx));
            for (auto [track, handle] : {std::pair{Track::Video, &video}, {Track::Audio, &audio}}) {
                // A track that broke on a programming error still stops the capture.
                if (auto outcome = handle->join(); !outcome) {
                    track_stopped(track, outcome.error().text(), on_failure);
                }
            }
            // Finalize runs after both joins, whatever each track's result; its failure is only
            // logged and never reaches on_failure.
            if (auto finalized = client.post_ok("/live/finalize", util::ServiceJson::object());
                !finalized) {
                QLOG_ERROR(kSessionTarget, "Failed to finalize capture: {}",
                           finalized.error().text());
            } else {
                QLOG_INFO(kSessionTarget, "Capture finalized");
            }
        },
        "upload");
    return UploadHandles{std::move(video_tx), std::move(audio_tx), std::move(task)};
}

}  // namespace quinsely::capture
