// Whose program file it is: the running user's to replace, or the system's
// (a package's, or beyond the user's write permissions). Permissions are
// checked for an unprivileged user: as root the check runs in a child that
// has become "nobody", since root passes every permission bit.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/update_fixture.hpp"
#include "updater/ownership.hpp"

namespace quinsely::updater {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Writes dpkg's file list of a package into `database`.
void write_list(const fs::path& database, const std::string& list_name,
                const std::vector<std::string>& files) {
    fs::create_directories(database / "info");
    std::ofstream list(database / "info" / list_name);
    for (const auto& file : files) list << file << "\n";
}

struct Listing {
    const char* name;
    const char* list_name;
    bool through_symlink;  // the list names the program by a linked folder
    ProgramOwner expected;
};

void PrintTo(const Listing& listing, std::ostream* out) {
    *out << listing.name;
}

class PackageListing : public ::testing::TestWithParam<Listing> {};

TEST_P(PackageListing, OnlyTheAgentsPackageClaimsTheProgram) {
    const auto listing = GetParam();
    testing::TempDir dir;
    const auto program = dir.path() / "bin" / "quinsely-desktop";
    fs::create_directories(program.parent_path());
    testing::write_bytes(program, testing::fake_program("agent"));
    fs::create_directory_symlink(dir.path(), dir.path() / "link");
    const auto listed =
        listing.through_symlink ? dir.path() / "link" / "bin" / "quinsely-desktop" : program;
    const auto database = dir.path() / "dpkg";
    write_list(database, listing.list_name,
               {"/.", "/usr", (dir.path() / "bin").string(), listed.string()});

    // Writable for whoever runs this: only the listing can make it the system's.
    EXPECT_EQ(listed_by_package(program, database), listing.expected == ProgramOwner::System);
    EXPECT_EQ(program_owner(program, database), listing.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PackageListing,
    ::testing::Values(
        Listing{"AgentPackage", "quinsely-desktop.list", false, ProgramOwner::System},
        Listing{"AgentPackageOfAnArchitecture", "quinsely-desktop:amd64.list", false,
                ProgramOwner::System},
        Listing{"ListedThroughALinkedFolder", "quinsely-desktop.list", true, ProgramOwner::System},
        Listing{"AnotherPackage", "quinsely-desktop-extras.list", false, ProgramOwner::User},
        Listing{"AnotherPackageListingIt", "coreutils.list", false, ProgramOwner::User}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramOwnerTest, NoDatabaseOrNoFile) {
    testing::TempDir dir;
    const auto program = dir.path() / "quinsely-desktop";
    testing::write_bytes(program, testing::fake_program("agent"));
    EXPECT_EQ(program_owner(program, dir.path() / "no-dpkg"), ProgramOwner::User);
    EXPECT_EQ(program_owner(dir.path() / "missing", dir.path() / "no-dpkg"), ProgramOwner::System);
}

struct Permissions {
    const char* name;
    fs::perms folder;
    fs::perms file;
    bool folder_is_users;  // owned by the user who runs the check
    bool file_is_users;
    ProgramOwner expected;
};

void PrintTo(const Permissions& rule, std::ostream* out) {
    *out << rule.name;
}

// The owner as seen by an unprivileged user: this process, or as root a
// child turned into "nobody".
ProgramOwner owner_for_unprivileged_user(const fs::path& program, const fs::path& database) {
    if (::geteuid() != 0) return program_owner(program, database);
    const pid_t child = ::fork();
    if (child == 0) {
        // No supplementary groups either: root's would open group-writable files.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(2);
        }
        ::_exit(program_owner(program, database) == ProgramOwner::User ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) > 1) {
        ADD_FAILURE() << "the unprivileged check did not run";
        return ProgramOwner::System;
    }
    return WEXITSTATUS(status) == 0 ? ProgramOwner::User : ProgramOwner::System;
}

class PermissionRule : public ::testing::TestWithParam<Permissions> {};

TEST_P(PermissionRule, TheUserMustBeAbleToReplaceTheFile) {
    const auto rule = GetParam();
    const bool root = ::geteuid() == 0;
    if (!root && !(rule.folder_is_users && rule.file_is_users)) {
        GTEST_SKIP() << "files of another user need root to make";
    }
    testing::TempDir dir;
    // The way down must be open to the unprivileged user.
    fs::permissions(dir.path(), fs::perms(0755));
    const auto folder = dir.path() / "bin";
    const auto program = folder / "quinsely-desktop";
    fs::create_directory(folder);
    testing::write_bytes(program, testing::fake_program("agent"));
    if (root) {
        ASSERT_EQ(::chown(folder.c_str(), rule.folder_is_users ? kNobody : 0, 0), 0);
        ASSERT_EQ(::chown(program.c_str(), rule.file_is_users ? kNobody : 0, 0), 0);
    }
    fs::permissions(program, rule.file);
    fs::permissions(folder, rule.folder);

    EXPECT_EQ(owner_for_unprivileged_user(program, dir.path() / "no-dpkg"), rule.expected);
    fs::permissions(folder, fs::perms(0755));  // so the folder can be removed
}

using P = fs::perms;
INSTANTIATE_TEST_SUITE_P(
    Rules, PermissionRule,
    ::testing::Values(
        Permissions{"OwnFileInOwnFolder", P(0755), P(0755), true, true, ProgramOwner::User},
        Permissions{"ReadOnlyFolder", P(0555), P(0755), true, true, ProgramOwner::System},
        Permissions{"ReadOnlyFile", P(0755), P(0555), true, true, ProgramOwner::System},
        Permissions{"SystemFolderAndFile", P(0755), P(0755), false, false, ProgramOwner::System},
        Permissions{"GroupWritableSystemFile", P(0755), P(0775), false, false,
                    ProgramOwner::System},
        Permissions{"OthersFileInStickyFolder", P(01777), P(0777), false, false,
                    ProgramOwner::System},
        Permissions{"OwnFileInStickyFolder", P(01777), P(0755), false, true, ProgramOwner::User}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quinsely::updater
