// Files that the test processes of one run share (the plugin registry, media
// fixtures). Each process makes its own copy under a name of its own; the first
// finished copy is kept and never replaced, because other processes may
// already hold it open (or hold state that depends on it).
#pragma once

#include <filesystem>
#include <string>

namespace quinsely::testing {

// A name beside `target` that no other process uses, for the copy in the making.
std::filesystem::path private_partial_path(const std::filesystem::path& target);

// Puts the finished file `made` in place at `target` unless another process
// was first, in which case that file stays and `made` is dropped. `made` is
// gone afterwards either way. An empty text when `target` now holds a
// complete file, else what went wrong.
std::string publish_first(const std::filesystem::path& made, const std::filesystem::path& target);

}  // namespace quinsely::testing
