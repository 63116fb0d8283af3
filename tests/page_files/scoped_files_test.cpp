// The page's file operations inside their scope: placing paths, the
// operations themselves, and that nothing reaches outside the scope, neither
// through a symlink present at the time nor through one swapped in while the
// operation runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/gtk/beneath.hpp"
#include "shell/gtk/scoped_files.hpp"

namespace quinsely::shell::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a missing file gives "", since the failed stream copies nothing.
std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A temporary folder with "scope" (the allowed directory) and "outside" (a
// file and a folder the page must never reach).
class ScopeFolder : public ::testing::Test {
  protected:
    // mkdtemp replaces the X's in place, hence the writable buffer, and makes a folder no other
    // run shares.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quinsely-scope-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        scope_ = base_ / "scope";
        outside_ = base_ / "outside";
        fs::create_directories(scope_);
        fs::create_directories(outside_ / "folder");
        std::ofstream(outside_ / "secret") << "untouched";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps teardown from throwing when removal fails.
        fs::remove_all(base_, ec);
    }

    // Places a path below scope_, with scope_ as the only root. On failure it records the error
    // and returns an empty Place, so the test goes on and the operation under test refuses it.
    scoped_files::Place place(const std::string& below) const {
        auto placed = scoped_files::place((scope_ / below).string(), {scope_});
        EXPECT_TRUE(placed) << placed.error().text();
        return placed ? *placed : scoped_files::Place{};
    }
    // The error text for a path below the scope that resolves outside it, as through a symlink.
    std::string refusal(const std::string& below) const {
        return "file access is limited to the application's directories: " +
               (scope_ / below).string() + " is outside them";
    }
    // Nothing outside changed: the secret holds its text, the folder stays empty.
    void expect_outside_untouched() const {
        EXPECT_EQ(contents_of(outside_ / "secret"), "untouched");
        EXPECT_TRUE(fs::is_empty(outside_ / "folder"));
        // Exactly two entries, secret and folder, so nothing was created beside them either.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 2);
    }

    fs::path base_, scope_, outside_;
};

// The root is the longest one the path lies under, matched by whole components: /srv/app/cache/x
// goes to the cache root, and /srv/application is under no root. "." and repeated slashes are
// dropped, a trailing slash on a root is ignored, and ".." is refused rather than resolved. shown
// keeps the text as given.
TEST(PlaceInScope, PathsLandBelowTheLongestRootOrAreRefused) {
    const std::vector<fs::path> scope = {"/srv/app", "/srv/app/cache", "/var/log/app/"};
    struct Case {
        std::string text;
        std::string root;  // empty: refused with `error`
        std::string below;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/srv/app/notes/a.txt", "/srv/app", "notes/a.txt", ""},
        {"/srv/app/cache/x", "/srv/app/cache", "x", ""},
        {"/srv/app", "/srv/app", "", ""},
        {"/srv/app/", "/srv/app", "", ""},
        {"/srv/app/./notes//b", "/srv/app", "notes/b", ""},
        {"/var/log/app/today.log", "/var/log/app", "today.log", ""},
        {"/srv/application/x", "", "",
         "file access is limited to the application's directories: /srv/application/x is outside "
         "them"},
        {"/srv", "", "",
         "file access is limited to the application's directories: /srv is outside them"},
        {"/srv/app/../etc/passwd", "", "",
         "file access refuses paths with \"..\": /srv/app/../etc/passwd"},
        {"notes/a.txt", "", "", "file access needs an absolute path: \"notes/a.txt\""},
        {"", "", "", "file access needs an absolute path: \"\""},
        // A NUL would end the path early: the part before it must not be written.
        {std::string("/srv/app/a.txt\0.png", 19), "", "",
         "file access refuses paths with control characters"},
        {"/srv/app/a\nb", "", "", "file access refuses paths with control characters"},
        {"/srv/app/a\x7f", "", "", "file access refuses paths with control characters"},
    };
    // Cases with no root must be refused with exactly their error; the others must place at their
    // root and relative path.
    for (const auto& c : cases) {
        auto placed = scoped_files::place(c.text, scope);
        if (c.root.empty()) {
            ASSERT_FALSE(placed) << c.text;
            EXPECT_EQ(placed.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(placed) << c.text << ": " << placed.error().text();
        EXPECT_EQ(placed->root, fs::path(c.root)) << c.text;
        EXPECT_EQ(placed->below, fs::path(c.below)) << c.text;
        EXPECT_EQ(placed->shown, c.text);
    }
}

TEST_F(ScopeFolder, OperationsWorkInsideTheScope) {
    // A recursive make_dir accepts a folder that already exists; a non-recursive one refuses it.
    ASSERT_TRUE(scoped_files::make_dir(place("notes/deep"), true));
    ASSERT_TRUE(scoped_files::make_dir(place("notes/deep"), true)) << "an existing folder is fine";
    EXPECT_FALSE(scoped_files::make_dir(place("notes/deep"), false));
    ASSERT_TRUE(scoped_files::write(place("notes/a.txt"), "one", false));
    // A write without append replaces the contents and one with append adds to them, so "one",
    // then "two", then "+three" leave "two+three".
    ASSERT_TRUE(scoped_files::write(place("notes/a.txt"), "two", false));
    ASSERT_TRUE(scoped_files::write(place("notes/a.txt"), "+three", true));
    auto read = scoped_files::read(place("notes/a.txt"));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, "two+three");
    EXPECT_TRUE(scoped_files::exists(place("notes/a.txt")));
    EXPECT_FALSE(scoped_files::exists(place("notes/b.txt")));

    // A symlink inside the scope is listed as a symlink, not as the file it points to.
    fs::create_symlink(scope_ / "notes/a.txt", scope_ / "notes/link");
    auto listed = scoped_files::list(place("notes"));
    ASSERT_TRUE(listed) << listed.error().text();
    std::map<std::string, std::tuple<bool, bool, bool>> kinds;
    for (const auto& entry : *listed) {
        kinds[entry.name] = {entry.is_directory, entry.is_file, entry.is_symlink};
    }
    EXPECT_EQ(kinds,
              (std::map<std::string, std::tuple<bool, bool, bool>>{{"a.txt", {false, true, false}},
                                                                   {"deep", {true, false, false}},
                                                                   {"link", {false, false, true}}}))
        << "no temporary file is left behind either";

    auto missing = scoped_files::read(place("notes/b.txt"));
    ASSERT_FALSE(missing);
    // Errors name the path and carry the OS message with its errno: 2 for a missing file, 21 for a
    // folder.
    EXPECT_EQ(missing.error().text(), "cannot read " + (scope_ / "notes/b.txt").string() +
                                          ": No such file or directory (os error 2)");
    auto folder = scoped_files::read(place("notes"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(),
              "cannot read " + (scope_ / "notes").string() + ": Is a directory (os error 21)");

    // A non-recursive remove refuses a folder that still has entries; a recursive one takes the
    // folder and all it holds.
    EXPECT_FALSE(scoped_files::remove(place("notes"), false)) << "the folder is not empty";
    ASSERT_TRUE(scoped_files::remove(place("notes/a.txt"), false));
    ASSERT_TRUE(scoped_files::remove(place("notes"), true));
    EXPECT_TRUE(fs::is_empty(scope_));
}

// refuse_kept fails for a kept file however the path reaches it: doubled slash, "./", or a second
// root that is a symlink to the same folder. Its error repeats the text as given.
TEST_F(ScopeFolder, TheAgentsOwnFilesCannotBeChangedByAnyWayToThem) {
    fs::create_directories(scope_ / "config");
    fs::create_directories(scope_ / "logs");
    std::ofstream(scope_ / "config/settings.ini") << "[Service]\nUrl=https://app.example/\n";
    const std::vector<fs::path> kept = {scope_ / "config/settings.ini", scope_ / "logs/x.log"};
    // The same folder under a second name, as a scope root may be.
    fs::create_directory_symlink(scope_, base_ / "alias");
    for (const auto& text :
         {(scope_ / "config/settings.ini").string(), (scope_ / "config//settings.ini").string(),
          (scope_ / "logs/./x.log").string(), (base_ / "alias/config/settings.ini").string()}) {
        auto placed = scoped_files::place(text, {scope_, base_ / "alias"});
        ASSERT_TRUE(placed) << text;
        auto refused = scoped_files::refuse_kept(*placed, kept);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().text(),
                  "file access may not change the agent's own settings or log: " + text);
    }
    EXPECT_EQ(contents_of(scope_ / "config/settings.ini"), "[Service]\nUrl=https://app.example/\n");
    // Named before its folder exists: refused too, so no folder takes its name.
    const std::vector<fs::path> not_yet = {scope_ / "later/settings.ini"};
    // The folder "later" does not exist yet, but its kept file is refused and a sibling is
    // allowed, so the check does not depend on the path existing.
    EXPECT_FALSE(scoped_files::refuse_kept(place("later/settings.ini"), not_yet));
    EXPECT_TRUE(scoped_files::refuse_kept(place("later/other.ini"), not_yet));
    // Everything else in the scope stays the page's.
    for (const char* other : {"config/other.ini", "logs/page.log", "settings.ini", "config"}) {
        // A kept file's folder, a name at the top, and other files in the kept folders all stay
        // allowed.
        EXPECT_TRUE(scoped_files::refuse_kept(place(other), kept)) << other;
    }
}

TEST_F(ScopeFolder, RecursiveMakeDirCreatesAMissingScopeRoot) {
    // With the scope root gone, a recursive make_dir of the root itself recreates it, and nested
    // folders can then be made below it.
    fs::remove(scope_);
    ASSERT_TRUE(scoped_files::make_dir(place(""), true));
    ASSERT_TRUE(scoped_files::make_dir(place("a/b"), true));
    EXPECT_TRUE(fs::is_directory(scope_ / "a/b"));
}

TEST_F(ScopeFolder, SymlinksOnTheWayAreRefusedAndNeverFollowed) {
    // Links to a file outside, to a folder outside, and to a missing name inside.
    fs::create_symlink(outside_ / "secret", scope_ / "to-secret");
    fs::create_symlink(outside_ / "folder", scope_ / "to-folder");
    fs::create_symlink(scope_ / "missing", scope_ / "dangling");

    for (const std::string below : {"to-secret", "to-folder/new.txt", "dangling"}) {
        SCOPED_TRACE(below);
        auto read = scoped_files::read(place(below));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), refusal(below));
        auto appended = scoped_files::write(place(below), "x", true);
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().text(), refusal(below));
        // exists reports false for a link instead of looking through it.
        EXPECT_FALSE(scoped_files::exists(place(below)));
    }
    // Replacing a file through a linked folder is refused too, since the link lies on the way
    // rather than at the name.
    auto through = scoped_files::write(place("to-folder/new.txt"), "x", false);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().text(), refusal("to-folder/new.txt"));
    auto listed = scoped_files::list(place("to-folder"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), refusal("to-folder"));
    // make_dir also refuses to create a folder through the linked one.
    EXPECT_FALSE(scoped_files::make_dir(place("to-folder/sub"), true));

    // Replacing a symlink's name replaces the link, not what it points to.
    ASSERT_TRUE(scoped_files::write(place("to-secret"), "mine", false));
    // The link has become an ordinary file holding the new text, and the secret is unchanged.
    EXPECT_FALSE(fs::is_symlink(scope_ / "to-secret"));
    EXPECT_EQ(contents_of(scope_ / "to-secret"), "mine");

    // A recursive remove takes the links away, not what they point to.
    ASSERT_TRUE(scoped_files::remove(place(""), true));
    // The scope root itself is gone, while outside keeps both its entries.
    EXPECT_FALSE(fs::exists(scope_));
    expect_outside_untouched();
}

// A checked name swapped for a symlink to outside, over and over, while the
// page writes to it: every write lands inside or is refused.
struct SwapCase {
    // The test's name for the case.
    std::string name;
    std::string target;  // the page's path below the scope
    bool swap_folder;    // swap "sub" (a folder) instead of the file itself
    bool append;
};

// The scope fixture's folders plus one SwapCase per instance.
class SwapRace : public ScopeFolder, public ::testing::WithParamInterface<SwapCase> {
  protected:
    // Flips the swapped name between the real thing and a symlink to outside
    // until stopped; counts the flips.
    std::jthread swapper(std::atomic<int>& flips) {
        // The real file or folder is made before the thread starts, so the first writes find it
        // inside.
        const bool folder = GetParam().swap_folder;
        const fs::path name = scope_ / (folder ? "sub" : "victim");
        const fs::path link = folder ? outside_ / "folder" : outside_ / "secret";
        if (folder) {
            fs::create_directories(name);
        } else {
            std::ofstream(name) << "inside";
        }
        // Captures the paths and the flag by value and flips by reference. The jthread's
        // destructor asks it to stop and joins it, so leaving the test's block ends the swapping
        // before outside is checked.
        return std::jthread([=, this, &flips](std::stop_token stop) {
            const fs::path staged = scope_ / "staged";
            while (!stop.stop_requested()) {
                std::error_code ec;
                if (folder) {
                    // Park the folder, put a symlink to outside in its place, then
                    // bring the folder back.
                    fs::rename(name, staged, ec);
                    fs::create_symlink(link, name, ec);
                    fs::remove(name, ec);
                    fs::rename(staged, name, ec);
                } else {
                    // A staged link is renamed over the file, replacing it at once; then a fresh
                    // file is staged and renamed back. The name is thus always either a link to
                    // secret or a file holding "inside".
                    fs::create_symlink(link, staged, ec);
                    fs::rename(staged, name, ec);
                    std::ofstream(staged) << "inside";
                    fs::rename(staged, name, ec);
                }
                // At least one flip is required, so the race must really have run.
                flips.fetch_add(1);
            }
        });
    }
};

TEST_P(SwapRace, PageWritesNeverEscape) {
    const auto& c = GetParam();
    std::atomic<int> flips{0};
    auto placed = place(c.target);
    {
        auto swapping = swapper(flips);
        const auto until = std::chrono::steady_clock::now() + 2s;
        // Up to 4000 writes or 2 seconds, whichever ends first. Results are ignored: only outside
        // being unchanged counts.
        for (int i = 0; i < 4000 && std::chrono::steady_clock::now() < until; ++i) {
            (void)scoped_files::write(placed, "escaped", c.append);
        }
    }
    EXPECT_GT(flips.load(), 0);
    expect_outside_untouched();
}

// The same race against the component-by-component walk itself: a descriptor it returns must be
// inside, so writing to it cannot reach outside.
TEST_P(SwapRace, TheFallbackWalkNeverEscapes) {
    const auto& c = GetParam();
    std::atomic<int> flips{0};
    // An O_PATH descriptor of the scope is the anchor every walk starts from.
    beneath::Fd root(::open(scope_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root.get(), 0);
    {
        auto swapping = swapper(flips);
        const auto until = std::chrono::steady_clock::now() + 2s;
        for (int i = 0; i < 4000 && std::chrono::steady_clock::now() < until; ++i) {
            auto file = beneath::open_walk(
                root.get(), c.target, O_WRONLY | O_CREAT | (c.append ? O_APPEND : O_TRUNC), 0644);
            if (file) {
                EXPECT_EQ(::write(file->get(), "escaped", 7), 7);
            }
        }
    }
    EXPECT_GT(flips.load(), 0);
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, SwapRace,
    ::testing::Values(SwapCase{"FileReplaced", "victim", false, false},
                      SwapCase{"FileAppended", "victim", false, true},
                      SwapCase{"FolderOnTheWayReplaced", "sub/new.txt", true, false},
                      SwapCase{"FolderOnTheWayAppended", "sub/new.txt", true, true}),
    [](const auto& info) { return info.param.name; });

// The walk used where the kernel has no openat2 refuses what openat2 refuses.
TEST_F(ScopeFolder, TheFallbackWalkRefusesWhatTheKernelRefuses) {
    // a/b/file is a real file; a/to-secret and a/to-folder lead outside, and a/to-b stays inside.
    fs::create_directories(scope_ / "a/b");
    std::ofstream(scope_ / "a/b/file") << "inside";
    fs::create_symlink(outside_ / "secret", scope_ / "a/to-secret");
    fs::create_symlink(outside_ / "folder", scope_ / "a/to-folder");
    fs::create_symlink(scope_ / "a/b", scope_ / "a/to-b");
    beneath::Fd root(::open(scope_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root.get(), 0);

    struct Case {
        std::string path;
        int flags;
        int error;  // 0: opens
    };
    // Each path must fail the same way in both: any symlink with ELOOP, even a/to-b that stays
    // inside; any ".." or absolute path with EXDEV, even one that lands back inside; a missing
    // folder with ENOENT; a file used as a folder with ENOTDIR.
    const std::vector<Case> cases = {
        {"a/b/file", O_RDONLY, 0},
        {"./a//b/file", O_RDONLY, 0},
        {"a/b", O_RDONLY | O_DIRECTORY, 0},
        {"", O_PATH | O_DIRECTORY, 0},
        {"a/b/new", O_WRONLY | O_CREAT, 0},
        {"a/to-secret", O_RDONLY, ELOOP},
        {"a/to-secret", O_PATH, ELOOP},
        {"a/to-secret", O_WRONLY | O_CREAT | O_TRUNC, ELOOP},
        {"a/to-folder/x", O_WRONLY | O_CREAT, ELOOP},
        {"a/to-b/file", O_RDONLY, ELOOP},
        {"a/../a/b/file", O_RDONLY, EXDEV},
        {"..", O_PATH, EXDEV},
        {(outside_ / "secret").string(), O_RDONLY, EXDEV},
        {"a/missing/x", O_RDONLY, ENOENT},
        {"a/b/file/x", O_RDONLY, ENOTDIR},
    };
    for (const auto& c : cases) {
        // Each case runs through both the walk and beneath::open, so the two must agree.
        for (const bool walk : {true, false}) {
            SCOPED_TRACE(c.path + (walk ? " (walk)" : " (openat2)"));
            auto opened = walk ? beneath::open_walk(root.get(), c.path, c.flags, 0644)
                               : beneath::open(root.get(), c.path, c.flags, 0644);
            if (c.error == 0) {
                EXPECT_TRUE(opened) << std::strerror(opened.error());
            } else {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error(), c.error) << std::strerror(opened.error());
            }
        }
    }
    // The file the O_CREAT case made is removed before outside is checked.
    fs::remove(scope_ / "a/b/new");
    expect_outside_untouched();
}

}  // namespace
}  // namespace quinsely::shell::gtk
