// Whether this program's file is the user's to replace. A system package puts
// the program where only the administrator writes, and its package manager
// expects to find the files it installed unchanged, so the agent leaves such
// a file to the package manager.
#pragma once

#include <filesystem>
#include <string_view>

namespace quinsely::updater {

// The Debian package the agent ships as (the CPack package name).
inline constexpr std::string_view kPackageName = "quinsely-desktop";
// dpkg's database of installed packages.
inline constexpr std::string_view kDpkgDatabase = "/var/lib/dpkg";

enum class ProgramOwner {
    User,    // the running user may put a new file in its place
    System,  // the system's package manager keeps it up to date
};

// `System` when the agent's package in the dpkg database at `package_database`
// lists `program` (whoever runs it: root may write there but must not), or
// when the effective user cannot replace it: the file not writable, or its
// folder not writable and searchable, or a sticky folder of someone else
// holding a file of someone else. A file that does not exist is `System`:
// there is nothing the agent could replace.
ProgramOwner program_owner(const std::filesystem::path& program,
                           const std::filesystem::path& package_database);

// Whether dpkg's database at `package_database` lists `program` among the
// files of the agent's package (paths compared once resolved).
bool listed_by_package(const std::filesystem::path& program,
                       const std::filesystem::path& package_database);

}  // namespace quinsely::updater
