// Telling whether a local source file is still the one a timeline was built
// from: missing, replaced, rewritten in place or put back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace media_engine {

// What changes when a file is rewritten in place or replaced by another.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file now, or the errno of the failed look-up.
std::expected<FileIdentity, int> identity_of(const std::string& file);

// Why `file` cannot be read as a recording without blocking or failing
// half-way: a FIFO, a device, a socket or a folder ("Source is a FIFO, not a
// regular file"). None for a regular file (links followed) and for a file
// that cannot be looked up (its reader reports that).
std::optional<std::string> irregular_file_refusal(const std::string& file);

// The local file a source is read from: the path as given, or the file a
// "file://" URI names. None for remote sources.
std::optional<std::string> local_file(const std::string& source_path, const std::string& uri);

}  // namespace media_engine
