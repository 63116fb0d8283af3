// Live upload of a capture's segments. Each track asks the service for
// presigned URLs ("/live/init", "/live/more-urls"), PUTs its segments one after
// the other, reports each media segment as a "chunkReady" live event, and once
// both tracks have ended the service is told the capture is final.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/resource_api_client.hpp"
#include "capture/track.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "util/json.hpp"

namespace quinsely::capture {

// Asks the capture to stop with a failure carrying the given text.
using OnFailure = std::function<void(const std::string& text)>;

// Reply to "/live/init".
struct InitResponse {
    std::string init_url;
    std::vector<std::string> segment_urls;
    std::string content_type;
};
void from_json(const util::ServiceJson& json, InitResponse& reply);

// Reply to "/live/more-urls".
struct MoreUrlsResponse {
    std::vector<std::string> segment_urls;
};
void from_json(const util::ServiceJson& json, MoreUrlsResponse& reply);

// Which presigned URL a segment needs.
struct SegmentKey {
    static SegmentKey init() { return {}; }
    static SegmentKey media(std::uint32_t index) { return {index}; }
    bool is_init() const { return !media_index.has_value(); }

    std::optional<std::uint32_t> media_index;
};

// The upload state of one track.
class SegmentUploader {
  public:
    SegmentUploader(api::ResourceApiClient api, Track track);

    // Asks "/live/init" for the init URL, the first segment URLs and the content type.
    Result<void> init();
    // The presigned URL for `key`, asking "/live/more-urls" when none is held.
    Result<std::string> url(SegmentKey key);
    // PUTs one segment, retrying under its own 180 s back-off.
    Result<void> store(SegmentKey key, const Bytes& bytes);

    Track track() const { return track_; }
    std::uint32_t next_index() const { return next_index_; }
    void advance() { ++next_index_; }
    const api::ResourceApiClient& api() const { return api_; }
    const std::vector<std::string>& segment_urls() const { return segment_urls_; }

  private:
    api::ResourceApiClient api_;
    std::optional<std::string> init_url_;
    std::vector<std::string> segment_urls_;
    std::string content_type_;
    Track track_;
    std::uint32_t next_index_ = 0;
};

// The "chunkReady" live event of one uploaded media segment.
util::ServiceJson chunk_ready_event(const std::string& resource_id, Track track,
                                    std::uint32_t index, std::uint64_t timestamp_ms);

// A refusal (4xx other than 408/429) of one of the service's POST calls,
// read back from the error text the service client gives it.
struct ServiceRefusal {
    long status = 0;
    std::string reason;  // the reply's body
    std::string path;    // the call refused, e.g. "/live/init"
};
std::optional<ServiceRefusal> service_refusal(std::string_view error_text);

// What the page is told when a track fails with `why`: a refusal by the
// service in its own words (the token, for 401 and 403), otherwise that the
// track stopped reaching the server.
std::string track_failure_text(Track track, std::string_view why);

// Runs one track until its channel closes (ended well) or the track fails,
// which calls `on_failure` once and discards what the channel still holds.
void upload_track(api::ResourceApiClient client, Track track, TrackReceiver chunks,
                  const OnFailure& on_failure);

struct UploadHandles {
    TrackSender video;
    TrackSender audio;
    runtime::JoinHandle<void> task;
};

// Starts the capture's upload task: both tracks run concurrently, then
// "/live/finalize" is posted whatever their outcomes.
UploadHandles spawn_upload(api::ResourceApiClient client, OnFailure on_failure);

}  // namespace quinsely::capture
