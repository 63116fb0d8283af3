/*
 * Tests the updater's install step. replace_file must swap in new bytes without disturbing open
 * readers or leaving stray files. check_executable must accept only ELF executables for this
 * machine. installed_program must pick the file an update replaces. File tests work in a TempDir
 * and check contents, mode bits and the folder's listing after each call.
 */
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "support/update_fixture.hpp"
#include "updater/install.hpp"

namespace quinsely::updater {
namespace {

using testing::Bytes;
namespace fs = std::filesystem;

// Sorted so listings compare the same whatever order the directory returns.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

TEST(Install, ReplacesTheFileKeepingItsPermissionsAndLeavesNothingElse) {
    testing::TempDir dir;
    const auto target = dir.path() / "quinsely-desktop";
    testing::write_bytes(target, testing::to_bytes("old program"));
    // 04750 is set-user-id plus rwxr-x---; after replacement only 0750 is expected.
    ASSERT_EQ(::chmod(target.c_str(), 04750), 0);
    // A reader of the old file (a running program) keeps the old contents.
    std::ifstream still_open(target, std::ios::binary);

    auto replaced = replace_file(target, testing::to_bytes("new program"));
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(testing::read_bytes(target), testing::to_bytes("new program"));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);  // set-user-id dropped
    // Only the program remains, so no temporary file is left beside it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quinsely-desktop"});
    // The stream opened before replacement still reads the old bytes, which shows the new file was
    // swapped in rather than written over the old one.
    std::string old_contents((std::istreambuf_iterator<char>(still_open)), {});
    EXPECT_EQ(old_contents, "old program");
}

TEST(Install, ReplacesTheFileBehindASymbolicLink) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "opt");
    testing::write_bytes(dir.path() / "opt" / "agent", testing::to_bytes("old"));
    fs::create_symlink(dir.path() / "opt" / "agent", dir.path() / "link");
    // The link itself stays a link while the file it points to receives the new bytes.
    ASSERT_TRUE(replace_file(dir.path() / "link", testing::to_bytes("new")));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    EXPECT_EQ(testing::read_bytes(dir.path() / "opt" / "agent"), testing::to_bytes("new"));
}

TEST(Install, FailureLeavesTheOldFileAndNoLeftovers) {
    testing::TempDir dir;
    EXPECT_TRUE(replace_file(dir.path() / "missing", testing::to_bytes("x"))
                    .error()
                    .text()
                    .starts_with("cannot find "));
    // A folder is refused by its path with this exact message.
    EXPECT_EQ(replace_file(dir.path(), testing::to_bytes("x")).error().text(),
              dir.path().string() + " is not a regular file");

    // A write that fails half-way (the file-size limit stands in for a full disk).
    testing::write_bytes(dir.path() / "agent", testing::to_bytes("old"));
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, going past the size limit makes the write fail with "File too large"
    // instead of killing the process.
    auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // A soft limit of 4096 bytes against a 10000-byte update makes the write stop part way.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the handler are restored right after the call, before any assertion can end
    // the test early.
    auto cut = replace_file(dir.path() / "agent", Bytes(10000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, saved_handler);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().text().starts_with("cannot write ")) << cut.error().text();
    EXPECT_TRUE(cut.error().text().ends_with(": File too large")) << cut.error().text();
    EXPECT_EQ(testing::read_bytes(dir.path() / "agent"), testing::to_bytes("old"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agent"});

    // Root ignores the folder's 0555 mode, so the read-only case cannot be shown as root.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const auto locked = dir.path() / "locked";
    fs::create_directories(locked);
    testing::write_bytes(locked / "agent", testing::to_bytes("old"));
    // A 0555 folder blocks creating any file beside agent, so the failure comes from making the
    // temporary file.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    auto refused = replace_file(locked / "agent", testing::to_bytes("new"));
    ::chmod(locked.c_str(), 0755);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "cannot create a file beside " + (locked / "agent").string() + ": Permission denied");
    EXPECT_EQ(testing::read_bytes(locked / "agent"), testing::to_bytes("old"));
    EXPECT_EQ(names_in(locked), std::vector<std::string>{"agent"});
}

TEST(Install, AcceptsOnlyExecutablesOfThisMachine) {
    auto program = testing::fake_program("payload");
    EXPECT_TRUE(check_executable(program));
    // /bin/true stands as a real program built for this machine.
    EXPECT_TRUE(check_executable(testing::read_bytes("/bin/true")));

    // Returns the check's result for a copy of the fake program with one byte set to value.
    auto with = [&](std::size_t offset, std::uint8_t value) {
        Bytes changed = program;
        changed[offset] = value;
        return check_executable(changed);
    };
    const std::string not_program = "the update is not an executable program";
    const std::string other_machine = "the update is an executable for another kind of machine";
    EXPECT_EQ(check_executable(testing::to_bytes("#!/bin/sh\necho hi\n")).error().text(),
              not_program);
    // Twenty bytes are too few for an ELF header.
    EXPECT_EQ(check_executable(Bytes(program.begin(), program.begin() + 20)).error().text(),
              not_program);
    EXPECT_EQ(check_executable(testing::to_bytes("PK\x03\x04 zip archive with enough bytes....."))
                  .error()
                  .text(),
              not_program);
    // Flipping the class to the other word size, or the data byte to the other byte order, makes
    // it an executable for another machine.
    EXPECT_EQ(
        with(EI_CLASS, program[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64).error().text(),
        other_machine);
    EXPECT_EQ(
        with(EI_DATA, program[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB).error().text(),
        other_machine);
    // e_type: a relocatable object is no program.
    EXPECT_EQ(with(offsetof(Elf64_Ehdr, e_type), ET_REL).error().text(), not_program);
    // e_machine: some other architecture (the low byte is enough to differ).
    EXPECT_EQ(with(offsetof(Elf64_Ehdr, e_machine), program[offsetof(Elf64_Ehdr, e_machine)] ^ 0x40)
                  .error()
                  .text(),
              other_machine);
}

class InstalledProgram : public ::testing::Test {
  protected:
    // Clears both variables so one test's settings do not reach the next test.
    void TearDown() override {
        unsetenv("APPIMAGE");
        unsetenv("APPDIR");
    }
};

TEST_F(InstalledProgram, IsTheRunningExecutable) {
    unsetenv("APPIMAGE");
    EXPECT_EQ(installed_program(), fs::canonical("/proc/self/exe"));
}

TEST_F(InstalledProgram, IsTheAppImageOnlyWhenRunningFromItsMount) {
    testing::TempDir dir;
    const auto image = dir.path() / "Quinsely.AppImage";
    testing::write_bytes(image, testing::to_bytes("image"));
    setenv("APPIMAGE", image.c_str(), 1);

    // Inherited from another AppImage: this program is not inside its mount.
    setenv("APPDIR", "/tmp/.mount_Other", 1);
    // APPDIR is not this executable's folder, so APPIMAGE is ignored.
    EXPECT_EQ(installed_program(), fs::canonical("/proc/self/exe"));

    // Now APPDIR is this executable's folder, so the program counts as running from the mount and
    // the image's canonical path is chosen.
    setenv("APPDIR", fs::canonical("/proc/self/exe").parent_path().c_str(), 1);
    EXPECT_EQ(installed_program(), fs::canonical(image));

    // A relative APPIMAGE is ignored even with a matching APPDIR.
    setenv("APPIMAGE", "relative/Quinsely.AppImage", 1);
    EXPECT_EQ(installed_program(), fs::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace quinsely::updater
