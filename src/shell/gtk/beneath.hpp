// Opening files below a directory descriptor so that nothing on the way can
// lead outside it: the kernel refuses every symlink and every "..", at the
// moment of the open. A path checked earlier and swapped for a symlink since
// is then refused instead of followed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <utility>

namespace quinsely::shell::gtk::beneath {

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    void reset();

  private:
    int fd_ = -1;
};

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
