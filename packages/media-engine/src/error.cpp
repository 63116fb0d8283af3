/*
 * Builds MediaError values of each kind, renders them as user-facing text or as a debug form, and
 * turns paths into URIs. Factories put a path or message in the first field and a reason in the
 * second, while Io keeps an error code and Stalled a count of seconds beside the path. Both text
 * and debug switch on the kind and read only the fields that kind fills. path_to_uri returns
 * strings that already carry a file, http or https scheme as they are; other paths are resolved on
 * disk first and then encoded by file_uri.
 */
#include "media_engine/error.hpp"

#include <glib.h>

#include <cstring>
#include <filesystem>

#include "text/utf8.hpp"

namespace media_engine {

MediaError MediaError::gstreamer_init(std::string message) {
    return {Kind::GstreamerInit, std::move(message)};
}
MediaError MediaError::invalid_path(std::string path, std::string reason) {
    return {Kind::InvalidPath, std::move(path), std::move(reason)};
}
MediaError MediaError::pipeline(std::string path, std::string reason) {
    return {Kind::Pipeline, std::move(path), std::move(reason)};
}
// Io fills neither text field; both renderings read only the stored code, through os_error_text.
MediaError MediaError::io(std::error_code code) {
    MediaError e(Kind::Io);
    e.io_ = code;
    return e;
}
MediaError MediaError::no_streams(std::string what) {
    return {Kind::NoStreams, std::move(what)};
}
MediaError MediaError::speaker_embedding(std::string message) {
    return {Kind::SpeakerEmbedding, std::move(message)};
}
MediaError MediaError::cancelled() {
    return MediaError(Kind::Cancelled);
}
// The path goes to the first field and the seconds are kept apart, so text renders it as "Pipeline
// stalled for <path>: no progress in 30s" when seconds is 30.
MediaError MediaError::stalled(std::string path, std::uint64_t seconds) {
    MediaError e(Kind::Stalled, std::move(path));
    e.seconds_ = seconds;
    return e;
}

std::string MediaError::text() const {
    switch (kind_) {
        case Kind::GstreamerInit:
            return "GStreamer initialization failed: " + first_;
        case Kind::InvalidPath:
            return "Invalid path " + first_ + ": " + second_;
        case Kind::Pipeline:
            return "Pipeline failed for " + first_ + ": " + second_;
        case Kind::Io:
            return "I/O error: " + os_error_text(io_.value());
        case Kind::NoStreams:
            return "No streams found in " + first_;
        case Kind::SpeakerEmbedding:
            return "Speaker embedding failed: " + first_;
        case Kind::Cancelled:
            return "Operation cancelled";
        case Kind::Stalled:
            return "Pipeline stalled for " + first_ + ": no progress in " +
                   std::to_string(seconds_) + "s";
    }
    // Reached only when kind_ matches none of the listed kinds; the result is then empty.
    return {};
}

std::string MediaError::debug() const {
    switch (kind_) {
        case Kind::GstreamerInit:
            return "GstreamerInit(\"" + first_ + "\")";
        case Kind::InvalidPath:
            return "InvalidPath { path: \"" + first_ + "\", reason: \"" + second_ + "\" }";
        case Kind::Pipeline:
            return "Pipeline { path: \"" + first_ + "\", reason: \"" + second_ + "\" }";
        case Kind::Io:
            return "Io(" + os_error_text(io_.value()) + ")";
        case Kind::NoStreams:
            return "NoStreams(\"" + first_ + "\")";
        case Kind::SpeakerEmbedding:
            return "SpeakerEmbedding(\"" + first_ + "\")";
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::Stalled:
            return "Stalled { path: \"" + first_ + "\", seconds: " + std::to_string(seconds_) +
                   " }";
    }
    return {};
}

// For code 2 the result is the system's description followed by " (os error 2)".
std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* description = strerror_r(code, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(code) + ")";
}

MediaResult<std::string> path_to_uri(const std::string& text) {
    const auto starts = [&](std::string_view prefix) { return text.starts_with(prefix); };
    // Scheme-prefixed strings are returned unchanged and are not checked to exist.
    if (starts("file://") || starts("http://") || starts("https://")) return text;
    std::error_code ec;
    std::filesystem::path canonical;
    if (text.empty()) {
        // canonical("") would mean the working directory; an empty path names nothing.
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        // canonical makes the path absolute, resolves symlinks and dot segments, and fails when
        // the file is missing, which becomes InvalidPath below.
        canonical = std::filesystem::canonical(std::filesystem::path(text), ec);
    }
    if (ec)
        return std::unexpected(
            MediaError::invalid_path(text, "Cannot resolve path: " + os_error_text(ec.value())));
    // A canonical path is absolute, as g_filename_to_uri requires.
    return file_uri(canonical.native());
}

std::string file_uri(const std::string& absolute_path) {
    // Percent-encoded: "#", "%" and "?" in a file name are part of the name,
    // not URI syntax.
    char* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, nullptr);
    if (!uri) return "file://" + quinsely::text::utf8_lossy(absolute_path);
    std::string text(uri);
    g_free(uri);
    return text;
}

}  // namespace media_engine
