// Putting a verified update in place of the installed program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "error/error.hpp"

namespace quinsely::updater {

// The file that starts this program: the AppImage it runs from (when the
// running executable lies inside that AppImage's mount), otherwise the
// running executable itself, symbolic links resolved.
std::filesystem::path installed_program();

// Fails unless `bytes` are an ELF executable for this machine (class, byte
// order and architecture of this build).
Result<void> check_executable(std::span<const std::uint8_t> bytes);

// Replaces the regular file `target` (symbolic links followed) with `bytes`
// atomically: a new file beside it, written and flushed, with the old file's
// permission bits (set-id bits dropped), renamed over it. A running program
// keeps its old copy; on failure `target` is untouched and nothing is left.
Result<void> replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace quinsely::updater
