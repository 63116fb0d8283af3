// The update manifest served at the update endpoint:
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// "signature" is the minisign signature file of the download (its text, or
// that text Base64-encoded). "notes" and "pub_date" are optional.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "updater/version.hpp"

namespace quinsely::updater {

// The manifest's platform key for this build: "linux-" and the CPU
// architecture ("x86_64", "aarch64", "armv7", "i686", "riscv64").
std::string_view platform_key();

struct PlatformRelease {
    std::string url;
    std::string signature;
};

struct Manifest {
    Version version;
    std::string version_text;  // as written in the manifest
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // The entry for the platform asked for; none when the manifest has none.
    std::optional<PlatformRelease> release;
};

// Reads a manifest and picks the entry of `platform`. Fails with a text that
// names what is wrong (not JSON, a missing or mistyped field, a version that
// is not a semantic version).
Result<Manifest> read_manifest(std::string_view json, std::string_view platform);

}  // namespace quinsely::updater
