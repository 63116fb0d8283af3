// The media engine's error type and the path-to-URI rule.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace media_engine {

class MediaError {
  public:
    enum class Kind {
        GstreamerInit,
        InvalidPath,
        Pipeline,
        Io,
        NoStreams,
        SpeakerEmbedding,
        Cancelled,
        Stalled
    };

    static MediaError gstreamer_init(std::string message);
    static MediaError invalid_path(std::string path, std::string reason);
    static MediaError pipeline(std::string path, std::string reason);
    static MediaError io(std::error_code code);
    static MediaError no_streams(std::string what);
    static MediaError speaker_embedding(std::string message);
    static MediaError cancelled();
    static MediaError stalled(std::string path, std::uint64_t seconds);

    Kind kind() const { return kind_; }
    // The path of InvalidPath, Pipeline and Stalled; the text of the one-text variants.
    const std::string& path() const { return first_; }
    const std::string& message() const { return first_; }
    const std::string& reason() const { return second_; }
    std::uint64_t seconds() const { return seconds_; }
    const std::error_code& io_error() const { return io_; }

    std::string text() const;
    std::string debug() const;

    friend bool operator==(const MediaError& a, const MediaError& b) {
        return a.kind_ == b.kind_ && a.text() == b.text();
    }

  private:
    MediaError(Kind kind, std::string first = {}, std::string second = {})
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

    Kind kind_;
    std::string first_;
    std::string second_;
    std::uint64_t seconds_ = 0;
    std::error_code io_;
};

template <class T>
using MediaResult = std::expected<T, MediaError>;

// A system error's text as the engine writes it: "{description} (os error {code})".
std::string os_error_text(int code);

// "file://", "http://" and "https://" texts pass unchanged; anything else is a
// file-system path that must exist and becomes the "file://" URI of its
// canonical path.
MediaResult<std::string> path_to_uri(const std::string& path_or_uri);

// The percent-encoded "file://" URI of an absolute path (which need not exist).
std::string file_uri(const std::string& absolute_path);

}  // namespace media_engine
