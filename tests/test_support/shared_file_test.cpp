// Files shared by the test processes of one run: the first finished copy stays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/media_fixture.hpp"
#include "support/shared_file.hpp"

namespace quinsely::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file into a string; a missing file gives "".
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes text to the private partial path that the shared-file code derives for target, and
// returns that path so the test can publish it.
fs::path made(const fs::path& target, const std::string& text) {
    const auto partial = private_partial_path(target);
    std::ofstream(partial, std::ios::binary) << text;
    return partial;
}

TEST(SharedFile, TheFirstFinishedCopyStaysAndAnOpenedFileIsNeverReplaced) {
    const auto target = scratch_path("shared.bin");
    const auto first = made(target, "first");
    const auto second = made(target, "second");
    // Two partials for the same target get different paths, so two copies can exist side by side.
    EXPECT_NE(first, second);

    ASSERT_EQ(publish_first(first, target), "");
    // Opened before the second publish, to show that a reader of the winning copy keeps reading
    // it.
    std::ifstream opened(target, std::ios::binary);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    // A later copy is dropped: the loser uses the winner's file.
    ASSERT_EQ(publish_first(second, target), "");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // An unchanged inode shows the target was not renamed over by the second copy.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file in use was replaced";
    EXPECT_EQ(contents(target), "first");
    std::string seen;
    opened >> seen;
    EXPECT_EQ(seen, "first");
    // Neither partial is left over: the winner was moved into place and the loser was deleted.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

TEST(SharedFile, AFailureToPlaceSaysWhyAndLeavesNoPartialFile) {
    // The target's folder does not exist, so placing it fails and the error text carries the
    // system's message.
    const auto target = scratch_path("no-such-folder") / "shared.bin";
    const auto partial = made(scratch_path("partial.bin"), "x");
    const auto placed = publish_first(partial, target);
    EXPECT_NE(placed.find("cannot put " + target.string() + " in place: No such file"),
              std::string::npos)
        << placed;
    // The partial is removed even on failure, and no target appears.
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace quinsely::testing
