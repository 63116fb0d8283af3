// Opening files below a directory descriptor so that nothing on the way can
// lead outside it: the kernel refuses every symlink and every "..", at the
// moment of the open. A path checked earlier and swapped for a symlink since
// is then refused instead of followed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <utility>

#include "util/unique_fd.hpp"

namespace quinsely::shell::gtk::beneath {

using Fd = util::UniqueFd;

// A descriptor, or the errno of the failure.
using Opened = std::expected<Fd, int>;

// `relative` below `dir` (an empty path or "." is `dir` itself) with the
// `open` flags and mode. Through openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS; where the kernel has no openat2, through `open_walk`.
// A symlink on the way fails with ELOOP, a way out of `dir` with EXDEV.
Opened open(int dir, const std::filesystem::path& relative, int flags, mode_t mode = 0);

// The same, one component at a time with O_NOFOLLOW: for kernels without
// openat2.
Opened open_walk(int dir, const std::filesystem::path& relative, int flags, mode_t mode = 0);

}  // namespace quinsely::shell::gtk::beneath
