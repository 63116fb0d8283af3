/*
 * Turns a path text from the page into a Place: the longest scope root that holds it, the rest
 * below that root, and the text as given. The operations then work on the rest through descriptors
 * opened from the root with beneath::open, so the kernel's walk keeps access under the root. The
 * expected order is place() first, refuse_kept() next for changing calls, then one of read, write,
 * exists, list, make_dir or remove with the same Place. Writes either append to the file where it
 * is or build a temporary file beside it and rename that over it.
 */
#include "shell/gtk/scoped_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "shell/gtk/beneath.hpp"

namespace quinsely::shell::gtk::scoped_files {
namespace {

namespace fs = std::filesystem;
using beneath::Fd;

// The same message serves paths place() finds in no root and walks the kernel refuses, so the page
// cannot tell these two cases apart.
std::string outside(const std::string& shown) {
    return "file access is limited to the application's directories: " + shown + " is outside them";
}

// A refusal of the kernel's path walk is the scope's refusal; anything else is
// the system's error.
Error failure(const char* doing, const Place& place, int code) {
    if (code == ELOOP || code == EXDEV) return Error::message(outside(place.shown));
    return Error::message(std::string("cannot ") + doing + " " + place.shown + ": " +
                          std::system_category().message(code) + " (os error " +
                          std::to_string(code) + ")");
}

// `path` without a trailing separator.
fs::path trimmed(fs::path path) {
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    // Example: "/a/b/" has an empty filename, so it becomes "/a/b". The root "/" has no relative
    // path and stays as it is.
    return path;
}

// The part of `path` below `root`; none when `root` does not hold it.
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
    // Matches whole components, so the root "/home/u/app" holds "/home/u/app/x/y" (rest "x/y") but
    // not "/home/u/apps/x". A path equal to the root gives an empty rest.
    auto p = path.begin();
    for (const auto& part : root) {
        if (p == path.end() || *p != part) return std::nullopt;
        ++p;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

beneath::Opened open_root(const Place& place) {
    // The root itself is opened by plain path and its symlinks are followed; O_PATH gives a
    // descriptor that only anchors the later walks.
    int fd = ::open(place.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}

// The directory that holds the place's last name, and that name.
struct Parent {
    Fd dir;
    std::string name;
};
std::expected<Parent, int> open_parent(const Place& place) {
    // An empty rest is the scope root itself, which has no parent inside the scope, so it is
    // treated as a directory.
    if (place.below.empty()) return std::unexpected(EISDIR);
    auto root = open_root(place);
    if (!root) return std::unexpected(root.error());
    // Example: rest "x/y.txt" opens "x" below the root and returns the name "y.txt".
    auto dir = beneath::open(root->get(), place.below.parent_path(), O_PATH | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    return Parent{std::move(*dir), place.below.filename().native()};
}

// Loops over partial writes and retries on EINTR. On failure it returns false with errno left for
// the caller to report.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

Result<void> append_to(const Place& place, std::string_view data) {
    auto root = open_root(place);
    if (!root) return std::unexpected(failure("write", place, root.error()));
    // Creates the file with mode 0600 when it is missing; an existing file keeps its mode.
    auto file = beneath::open(root->get(), place.below, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!file) return std::unexpected(failure("write", place, file.error()));
    if (!write_all(file->get(), data)) return std::unexpected(failure("write", place, errno));
    // release() hands the descriptor to close, so its error is reported and Fd does not close it a
    // second time.
    if (::close(file->release()) != 0) return std::unexpected(failure("write", place, errno));
    return {};
}

// A new file beside the old one, renamed over it once complete: a reader sees
// the old contents or the new, and the rename replaces a symlink's name rather
// than writing where it points.
Result<void> replace(const Place& place, std::string_view data) {
    auto parent = open_parent(place);
    if (!parent) return std::unexpected(failure("write", place, parent.error()));
    const int dir = parent->dir.get();
    struct stat old {};
    bool had_file = false;
    // Without following links, a symlink at the name counts as no file: its mode is not copied,
    // and the rename replaces the link itself.
    if (::fstatat(dir, parent->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode)) return std::unexpected(failure("write", place, EISDIR));
        had_file = S_ISREG(old.st_mode);
    }

    std::string temporary;
    Fd file;
    for (int attempt = 0; attempt < 16 && file.get() < 0; ++attempt) {
        // Short enough for any name the system accepts.
        temporary = "." + parent->name.substr(0, 200) + "." + std::to_string(arc4random()) + ".tmp";
        // O_EXCL with O_NOFOLLOW never opens something already there, not even a planted symlink;
        // a taken name is retried up to 16 times.
        file = Fd(::openat(dir, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Any error other than a name clash stops the attempts at once; errno still holds it for
        // the report below.
        if (file.get() < 0 && errno != EEXIST) break;
    }
    if (file.get() < 0) return std::unexpected(failure("write", place, errno));
    // Removes the half-written temporary file so a failed write leaves the old file untouched.
    const auto discard = [&](int code) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return std::unexpected(failure("write", place, code));
    };
    // Carries over the old file's permission bits, setuid, setgid and sticky included; a new file
    // keeps 0600.
    if (had_file && ::fchmod(file.get(), old.st_mode & 07777) != 0) return discard(errno);
    if (!write_all(file.get(), data)) return discard(errno);
    // Replacing a file: its contents must be on disk before its name moves.
    if (had_file && ::fsync(file.get()) != 0) return discard(errno);
    if (::close(file.release()) != 0) return discard(errno);
    // Both names are in the same directory descriptor, so the new contents take the name in one
    // step.
    if (::renameat(dir, temporary.c_str(), dir, parent->name.c_str()) != 0) return discard(errno);
    return {};
}

// closedir also closes the descriptor that fdopendir took over.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Reads the directory open as `fd` (taken) and calls `each` per name.
template <class Each>
int for_each_name(Fd fd, Each each) {
    // fdopendir owns the descriptor only when it succeeds, so the Fd lets go of it only after
    // that, and it still closes it on failure.
    DirPtr dir(::fdopendir(fd.get()));
    if (!dir) return errno;
    fd.release();
    for (;;) {
        // Cleared first, because readdir returns null both at the end, with errno 0, and on an
        // error; the end therefore returns 0.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) return errno;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A non-zero result from `each` stops the walk and is passed up.
        if (int error = each(::dirfd(dir.get()), entry->d_name); error != 0) return error;
    }
}

// Removes `name` in `dir` and, for a directory, all below it; never follows a symlink.
int remove_tree(int dir, const char* name) {
    // Unlinking first covers files and symlinks, and never follows a link.
    if (::unlinkat(dir, name, 0) == 0) return 0;
    // Linux answers EISDIR for a directory and POSIX allows EPERM, so both lead to descending into
    // it.
    if (errno != EISDIR && errno != EPERM) return errno;
    // O_NOFOLLOW refuses a directory that was swapped for a symlink since the unlink attempt.
    Fd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return errno;
    if (int error = for_each_name(std::move(sub), remove_tree); error != 0) return error;
    return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

// Checks first for control characters, then for an absolute path, then for "..", then for a scope
// root that holds the path.
Result<Place> place(const std::string& text, const std::vector<fs::path>& scope) {
    // A NUL would end the path the system sees early; other control
    // characters name nothing a page should make.
    if (std::ranges::any_of(
            text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return fail("file access refuses paths with control characters");
    }
    const fs::path path(text);
    if (text.empty() || !path.is_absolute()) {
        return fail("file access needs an absolute path: \"" + text + "\"");
    }
    for (const auto& part : path) {
        // Compared by component, so a name such as "a..b" is allowed.
        if (part == "..") return fail("file access refuses paths with \"..\": " + text);
    }
    const fs::path normal = trimmed(path.lexically_normal());
    std::optional<Place> found;
    std::size_t found_length = 0;
    for (const auto& root : scope) {
        std::error_code ec;
        for (const fs::path& form :
             {trimmed(root.lexically_normal()), trimmed(fs::weakly_canonical(root, ec))}) {
            if (form.empty() || !form.is_absolute()) continue;
            auto rest = below(normal, form);
            const std::size_t length = form.native().size();
            // The longest matching root wins. Example: with roots "/home/u/.local/share" and
            // "/home/u/.local/share/app", the path "/home/u/.local/share/app/db" gets the second
            // root with the rest "db".
            if (rest && (!found || length > found_length)) {
                found = Place{form, *rest, text};
                found_length = length;
            }
        }
    }
    if (!found) return fail(outside(text));
    return *found;
}

Result<void> refuse_kept(const Place& place, const std::vector<fs::path>& kept) {
    // An empty rest is the scope root itself, which the check lets through.
    if (kept.empty() || place.below.empty()) return {};
    const auto refused = [&] {
        return fail("file access may not change the agent's own settings or log: " + place.shown);
    };
    // As named (also before its directory exists, so a folder cannot take its name)...
    const fs::path named = (place.root / place.below).lexically_normal();
    for (const auto& file : kept) {
        if (named == file.lexically_normal()) return refused();
    }
    // ...and by whatever other way leads to its directory.
    auto parent = open_parent(place);
    // A missing parent directory means nothing there can be a kept file, so the change is allowed.
    if (!parent) return {};
    struct stat dir {};
    if (::fstat(parent->dir.get(), &dir) != 0) return {};
    // A kept file is matched when its name is the last name here and its directory is this same
    // directory by device and inode, however either path was spelled.
    for (const auto& file : kept) {
        if (file.filename() != parent->name) continue;
        struct stat holder {};
        if (::stat(file.parent_path().c_str(), &holder) == 0 && holder.st_dev == dir.st_dev &&
            holder.st_ino == dir.st_ino) {
            return refused();
        }
    }
    return {};
}

Result<std::string> read(const Place& place) {
    auto root = open_root(place);
    if (!root) return std::unexpected(failure("read", place, root.error()));
    // Non-blocking, so a FIFO cannot hold the call; only regular files are read.
    auto file = beneath::open(root->get(), place.below, O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(failure("read", place, file.error()));
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return std::unexpected(failure("read", place, errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(failure("read", place, EISDIR));
    if (!S_ISREG(info.st_mode)) return fail("cannot read " + place.shown + ": not a regular file");
    std::string contents;
    // Reads in 64 KiB pieces and keeps the whole file in memory until the end.
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(file->get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(failure("read", place, errno));
        }
        // A zero-byte read is the end of the file; an empty file gives an empty string.
        if (count == 0) return contents;
        contents.append(buffer, static_cast<std::size_t>(count));
    }
}

Result<void> write(const Place& place, std::string_view data, bool append) {
    // Appending writes into the existing file; otherwise the file is replaced as a whole.
    return append ? append_to(place, data) : replace(place, data);
}

bool exists(const Place& place) {
    auto root = open_root(place);
    // beneath::open has to succeed, so a path the walk refuses counts as absent.
    return root && beneath::open(root->get(), place.below, O_PATH).has_value();
}

Result<std::vector<Entry>> list(const Place& place) {
    auto root = open_root(place);
    if (!root) return std::unexpected(failure("list", place, root.error()));
    // O_RDONLY because readdir needs a readable descriptor; O_PATH would not do here.
    auto dir = beneath::open(root->get(), place.below, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(failure("list", place, dir.error()));
    std::vector<Entry> entries;
    const int error = for_each_name(std::move(*dir), [&](int at, const char* name) {
        struct stat info {};
        // Stats without following links, so a symlink is reported as a symlink and not as its
        // target.
        if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? 0 : errno;  // gone meanwhile
        }
        entries.push_back(
            Entry{name, S_ISDIR(info.st_mode), S_ISREG(info.st_mode), S_ISLNK(info.st_mode)});
        return 0;
    });
    if (error != 0) return std::unexpected(failure("list", place, error));
    return entries;
}

Result<void> make_dir(const Place& place, bool recursive) {
    constexpr const char* kDoing = "create the directory";
    if (!recursive) {
        // An empty rest creates the scope root itself by plain path, and fails if its parent is
        // missing.
        if (place.below.empty()) {
            if (::mkdir(place.root.c_str(), 0700) != 0) {
                return std::unexpected(failure(kDoing, place, errno));
            }
            return {};
        }
        auto parent = open_parent(place);
        if (!parent) return std::unexpected(failure(kDoing, place, parent.error()));
        // New directories get mode 0700; mkdirat fails with EEXIST when the name is already taken.
        if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0700) != 0) {
            return std::unexpected(failure(kDoing, place, errno));
        }
        return {};
    }
    // The scope root is the application's own; it may not exist yet.
    std::error_code ec;
    // Created by plain path, following symlinks, since the root is the application's own
    // directory.
    fs::create_directories(place.root, ec);
    if (ec) return std::unexpected(failure(kDoing, place, ec.value()));
    auto current = open_root(place);
    if (!current) return std::unexpected(failure(kDoing, place, current.error()));
    for (const auto& part : place.below) {
        // Existing components are accepted; if one is not a directory, opening it as a directory
        // below fails.
        if (::mkdirat(current->get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(failure(kDoing, place, errno));
        }
        // Each step opens the next component relative to the last descriptor, so the walk goes on
        // from what was actually created or found.
        auto next = beneath::open(current->get(), part, O_PATH | O_DIRECTORY);
        if (!next) return std::unexpected(failure(kDoing, place, next.error()));
        // Moving the descriptor in closes the previous one.
        current = std::move(next);
    }
    return {};
}

Result<void> remove(const Place& place, bool recursive) {
    if (place.below.empty()) {
        // The scope root itself: its contents through descriptors, then its name.
        if (recursive) {
            // O_RDONLY, not O_PATH, because for_each_name reads entries through this descriptor.
            auto root = beneath::Fd(::open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (root.get() < 0) {
                if (errno == ENOENT) return {};
                return std::unexpected(failure("remove", place, errno));
            }
            if (int error = for_each_name(std::move(root), remove_tree); error != 0) {
                return std::unexpected(failure("remove", place, error));
            }
        }
        // Without recursion this succeeds only when the root is an empty directory; with
        // recursion, a root that is already missing counts as done.
        if (::rmdir(place.root.c_str()) != 0 && !(recursive && errno == ENOENT)) {
            return std::unexpected(failure("remove", place, errno));
        }
        return {};
    }
    auto parent = open_parent(place);
    if (!parent) {
        // With recursion a missing parent means the target is already gone, which counts as
        // success.
        if (recursive && parent.error() == ENOENT) return {};
        return std::unexpected(failure("remove", place, parent.error()));
    }
    const int dir = parent->dir.get();
    const char* name = parent->name.c_str();
    if (recursive) {
        // Removes what is there without following links; ENOENT means the target was already gone.
        const int error = remove_tree(dir, name);
        if (error != 0 && error != ENOENT) return std::unexpected(failure("remove", place, error));
        return {};
    }
    if (::unlinkat(dir, name, 0) != 0) {
        // A name that turns out to be a directory is removed only if it is empty; the error
        // reported is whichever call failed last.
        if (errno != EISDIR || ::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
            return std::unexpected(failure("remove", place, errno));
        }
    }
    return {};
}

}  // namespace quinsely::shell::gtk::scoped_files
