/*
 * Checks that downloaded bytes form an ELF executable for this build, works out which file is the
 * installed program, and swaps new bytes in for that file. installed_program starts from
 * /proc/self/exe and prefers the AppImage file when the executable runs from inside that
 * AppImage's mount. replace_file writes a hidden sibling file, gives it the old file's permission
 * bits, flushes it and renames it over the target. PendingFile removes that sibling on every early
 * return. The updater calls check_executable on the bytes before it passes them to replace_file.
 */
#include "updater/install.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"

namespace quinsely::updater {
namespace {

using Fd = util::UniqueFd;

// A new file that is removed again unless it was renamed into place.
class PendingFile {
  public:
    explicit PendingFile(std::string path) : path_(std::move(path)) {}
    // The destructor unlinks the path unless committed() has cleared it, so a file that was never
    // renamed is deleted however the owner leaves scope.
    ~PendingFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    const std::string& path() const { return path_; }
    // Call this only after the rename has succeeded: the path then names the target, which must
    // not be unlinked.
    void committed() { path_.clear(); }

  private:
    std::string path_;
};

// The expected class and byte order follow this build's pointer size and byte order, so a 64-bit
// little-endian build accepts only 64-bit little-endian files.
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kElfData = ELFDATA2LSB;
#else
constexpr unsigned char kElfData = ELFDATA2MSB;
#endif

// An architecture without a case here stops the build, so every build has a machine number to
// compare e_machine against.
constexpr std::uint16_t elf_machine() {
#if defined(__x86_64__)
    return EM_X86_64;
#elif defined(__aarch64__)
    return EM_AARCH64;
#elif defined(__arm__)
    return EM_ARM;
#elif defined(__i386__)
    return EM_386;
#elif defined(__riscv)
    return EM_RISCV;
#else
#error "no ELF machine for this architecture"
#endif
}

// This reads errno, so call it straight after the failing system call.
Error os_error(const std::string& what) {
    return Error::message(what + ": " + std::strerror(errno));
}

}  // namespace

std::filesystem::path installed_program() {
    std::error_code ec;
    // When the link cannot be read, ec is set and executable stays empty.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // Once the file was replaced the link names the old, unlinked copy.
    constexpr std::string_view kDeleted = " (deleted)";
    if (executable.ends_with(kDeleted)) executable.resize(executable.size() - kDeleted.size());

    // An AppImage runs its program from a mount at APPDIR and names itself in
    // APPIMAGE. Both are inherited by children of other AppImages, so they
    // count only when this program really lies inside that mount.
    const char* appimage = std::getenv("APPIMAGE");
    const char* appdir = std::getenv("APPDIR");
    if (appimage && appdir && *appdir) {
        std::filesystem::path image(appimage);
        std::string mount = std::filesystem::path(appdir).lexically_normal().string();
        // The trailing slash makes the prefix test match whole path components: with the mount
        // "/tmp/.mount_ab/", an executable under "/tmp/.mount_abc/" does not count.
        if (!mount.ends_with('/')) mount += '/';
        if (image.is_absolute() && executable.starts_with(mount) &&
            std::filesystem::is_regular_file(image, ec)) {
            auto resolved = std::filesystem::canonical(image, ec);
            // If canonical fails, the APPIMAGE path is returned unresolved.
            return ec ? image : resolved;
        }
    }
    return executable;
}

Result<void> check_executable(std::span<const std::uint8_t> bytes) {
    // Only the identification and e_type/e_machine are read, which sit at the
    // same offsets for 32- and 64-bit files.
    if (bytes.size() < sizeof(Elf32_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        // sizeof(Elf32_Ehdr) is the smaller of the two header sizes and still covers every field
        // read below.
        return fail("the update is not an executable program");
    }
    if (bytes[EI_CLASS] != kElfClass || bytes[EI_DATA] != kElfData) {
        return fail("the update is an executable for another kind of machine");
    }
    auto half = [&](std::size_t offset) {
        std::uint16_t value;
        // memcpy avoids an unaligned read from the byte buffer.
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;  // this build's byte order, checked above
    };
    const std::uint16_t type = half(offsetof(Elf64_Ehdr, e_type));
    // ET_DYN is accepted too, because position-independent executables carry that type.
    if (type != ET_EXEC && type != ET_DYN) return fail("the update is not an executable program");
    if (half(offsetof(Elf64_Ehdr, e_machine)) != elf_machine()) {
        return fail("the update is an executable for another kind of machine");
    }
    return {};
}

Result<void> replace_file(const std::filesystem::path& target,
                          std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    // Resolving the path first makes the rename replace the file a symbolic link points to, not
    // the link itself.
    const auto path = std::filesystem::canonical(target, ec);
    if (ec) return fail("cannot find " + target.string() + ": " + ec.message());
    struct stat old_file {};
    if (::stat(path.c_str(), &old_file) != 0)
        return std::unexpected(os_error("cannot read " + path.string()));
    if (!S_ISREG(old_file.st_mode)) return fail(path.string() + " is not a regular file");

    // The temporary file sits in the same folder, so the rename stays on one file system and
    // replaces the target in one step; for example /opt/app/tool gives
    // /opt/app/.tool.update-XXXXXX.
    std::string pattern =
        (path.parent_path() / ("." + path.filename().string() + ".update-XXXXXX")).string();
    // mkostemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Fd file(::mkostemp(name.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return std::unexpected(os_error("cannot create a file beside " + path.string()));
    }
    PendingFile pending(name.data());

    // write may store fewer bytes than asked or be interrupted, so the loop resumes from written
    // until every byte is out.
    for (std::size_t written = 0; written < bytes.size();) {
        ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error("cannot write " + pending.path()));
        written += static_cast<std::size_t>(n);
    }
    // Masking with 0777 keeps the read, write and execute bits and drops the set-user-id,
    // set-group-id and sticky bits.
    if (::fchmod(file.get(), old_file.st_mode & 0777) != 0) {
        return std::unexpected(os_error("cannot set the permissions of " + pending.path()));
    }
    // The data is flushed to disk before the target's name is moved onto the new file.
    if (::fsync(file.get()) != 0 || !file.close()) {
        return std::unexpected(os_error("cannot write " + pending.path()));
    }
    if (::rename(pending.path().c_str(), path.c_str()) != 0) {
        return std::unexpected(os_error("cannot replace " + path.string()));
    }
    // From here on the target is the new file, so the destructor must not unlink it.
    pending.committed();
    // Make the rename itself durable; the new file is in place either way.
    Fd directory(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure to open or flush the folder is ignored, because the replacement has already
    // happened.
    if (directory.get() >= 0) ::fsync(directory.get());
    return {};
}

}  // namespace quinsely::updater
