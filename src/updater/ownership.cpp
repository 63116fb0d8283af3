#include "updater/ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace quinsely::updater {
namespace {

bool user_may(const std::filesystem::path& path, int mode) {
    // Effective ids, as the rename will be checked; also fails on read-only
    // mounts and immutable files, for root too.
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// A sticky folder (such as /tmp) lets only the owners of the file or of the
// folder rename over the file.
bool sticky_forbids(const struct stat& folder, const struct stat& file) {
    const uid_t user = ::geteuid();
    return (folder.st_mode & S_ISVTX) && user != 0 && user != folder.st_uid && user != file.st_uid;
}

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    return ec ? path.lexically_normal() : canonical;
}

}  // namespace

bool listed_by_package(const std::filesystem::path& program,
                       const std::filesystem::path& package_database) {
    const auto wanted = resolved(program);
    const auto info = package_database / "info";
    // "<name>.list", or "<name>:<arch>.list" for a package of another architecture.
    const std::string plain = std::string(kPackageName) + ".list";
    const std::string qualified = std::string(kPackageName) + ":";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(info, ec)) {
        const auto name = entry.path().filename().string();
        if (name != plain && !(name.starts_with(qualified) && name.ends_with(".list"))) continue;
        std::ifstream list(entry.path());
        for (std::string line; std::getline(list, line);) {
            if (std::filesystem::path(line).filename() != wanted.filename()) continue;
            if (resolved(line) == wanted) return true;
        }
    }
    return false;
}

ProgramOwner program_owner(const std::filesystem::path& program,
                           const std::filesystem::path& package_database) {
    if (listed_by_package(program, package_database)) return ProgramOwner::System;
    const auto file = resolved(program);
    const auto folder = file.parent_path();
    struct stat file_status {};
    struct stat folder_status {};
    if (::stat(file.c_str(), &file_status) != 0 || ::stat(folder.c_str(), &folder_status) != 0) {
        return ProgramOwner::System;
    }
    if (!user_may(file, W_OK) || !user_may(folder, W_OK | X_OK) ||
        sticky_forbids(folder_status, file_status)) {
        return ProgramOwner::System;
    }
    return ProgramOwner::User;
}

}  // namespace quinsely::updater
