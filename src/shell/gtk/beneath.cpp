/*
 * Opens paths below a directory descriptor without leaving it. `components` first turns away
 * absolute paths and any ".." with EXDEV. `open` then uses openat2 with RESOLVE_BENEATH and
 * RESOLVE_NO_SYMLINKS. Only when the kernel answers ENOSYS does it hand the same arguments to
 * `open_walk`. `open_walk` opens each directory on the way as O_PATH|O_NOFOLLOW and opens the last
 * name relative to the previous one. Both return an owned descriptor or the errno.
 */
#include "shell/gtk/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quinsely::shell::gtk::beneath {

namespace {

// The names on the way; EXDEV for an absolute path or a "..".
std::expected<std::vector<std::string>, int> components(const std::filesystem::path& relative) {
    // Absolute paths are refused outright, even one that points inside `dir`.
    if (relative.is_absolute()) return std::unexpected(EXDEV);
    std::vector<std::string> names;
    for (const auto& part : relative) {
        const auto& name = part.native();
        // Empty and "." parts are dropped, so "a/./b/" walks as {"a", "b"}.
        if (name.empty() || name == ".") continue;
        // A ".." is refused wherever it appears, even in "a/../b", which would stay inside.
        if (name == "..") return std::unexpected(EXDEV);
        names.push_back(name);
    }
    return names;
}

Opened checked(int fd) {
    // errno is read right after the open, before anything else can change it.
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}

}  // namespace

Opened open_walk(int dir, const std::filesystem::path& relative, int flags, mode_t mode) {
    auto names = components(relative);
    if (!names) return std::unexpected(names.error());
    flags |= O_CLOEXEC;
    // No names means `dir` itself. O_CREAT and O_EXCL are removed because "." already exists and
    // must not be created.
    if (names->empty()) return checked(::openat(dir, ".", flags & ~(O_CREAT | O_EXCL), mode));

    Fd current;
    // `dir` is borrowed and never closed. `current` owns each directory opened on the way and
    // closes the previous one when replaced.
    int at = dir;
    for (std::size_t i = 0; i + 1 < names->size(); ++i) {
        // O_NOFOLLOW with O_PATH opens a symlink itself, which O_DIRECTORY then refuses.
        Fd next(::openat(at, (*names)[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int error = errno;
            struct stat link {};
            // A symlink in the middle fails as ENOTDIR because of O_DIRECTORY. It is reported as
            // ELOOP, the same error openat2 gives for a symlink.
            if (error == ENOTDIR &&
                ::fstatat(at, (*names)[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode)) {
                return std::unexpected(ELOOP);
            }
            return std::unexpected(error);
        }
        current = std::move(next);
        at = current.get();
    }
    // For an ordinary open, O_NOFOLLOW makes a final symlink fail with ELOOP by itself.
    auto last = checked(::openat(at, names->back().c_str(), flags | O_NOFOLLOW, mode));
    if (last && (flags & O_PATH) != 0) {
        // O_PATH with O_NOFOLLOW opens a final symlink instead of refusing it.
        struct stat opened {};
        if (::fstat(last->get(), &opened) != 0) return std::unexpected(errno);
        if (S_ISLNK(opened.st_mode)) return std::unexpected(ELOOP);
    }
    return last;
}

Opened open(int dir, const std::filesystem::path& relative, int flags, mode_t mode) {
    auto names = components(relative);
    if (!names) return std::unexpected(names.error());
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // The mode is passed only when a file can be created. O_TMPFILE contains the O_DIRECTORY bit,
    // so the whole mask is compared.
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    // An empty path is sent as ".", which is `dir` itself.
    const std::string path = relative.empty() ? std::string(".") : relative.native();
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // ENOSYS means the kernel has no openat2. Any other error is the real result and is returned
    // unchanged.
    if (errno == ENOSYS) return open_walk(dir, relative, flags, mode);
    return std::unexpected(errno);
}

}  // namespace quinsely::shell::gtk::beneath
