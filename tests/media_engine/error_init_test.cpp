/*
 * Tests check the exact text each MediaError factory produces, how path_to_uri turns local paths
 * into file URIs while passing http, https and file URIs through unchanged, and that
 * initialization runs its work once and keeps the outcome whether it failed or not. The PathToUri
 * fixture builds a temporary tree for each process: a directory whose name has a space, and a
 * symlink to it. The fixture restores the working directory after each test, because some tests
 * change it.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "media_engine/error.hpp"
#include "media_engine/init.hpp"

namespace media_engine {
namespace {

namespace fs = std::filesystem;

// Each case pairs a constructed error with the full message its text() must give.
TEST(MediaError, Texts) {
    struct Case {
        MediaError error;
        std::string text;
    };
    const Case cases[] = {
        {MediaError::gstreamer_init("Could not initialize GES."),
         "GStreamer initialization failed: Could not initialize GES."},
        {MediaError::invalid_path("a.mov", "bad"), "Invalid path a.mov: bad"},
        {MediaError::pipeline("/a.mov", "no video"), "Pipeline failed for /a.mov: no video"},
        {MediaError::io(std::error_code(2, std::generic_category())),
         "I/O error: No such file or directory (os error 2)"},
        {MediaError::no_streams("x.mov"), "No streams found in x.mov"},
        {MediaError::speaker_embedding("m"), "Speaker embedding failed: m"},
        {MediaError::cancelled(), "Operation cancelled"},
        {MediaError::stalled("/a.mov", 60), "Pipeline stalled for /a.mov: no progress in 60s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

class PathToUri : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time from sharing
        // one tree.
        dir_ = fs::temp_directory_path() / ("quinsely-uri-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "real dir");
        std::ofstream(dir_ / "real dir" / "My Clip.mov") << "x";
        // The link lets tests check that paths through it resolve to the real directory.
        fs::create_directory_symlink(dir_ / "real dir", dir_ / "link");
        // Saved so that TearDown can return here before the tree is removed; otherwise later tests
        // would run in a deleted directory.
        old_cwd_ = fs::current_path();
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }
    fs::path dir_, old_cwd_;
};

TEST_F(PathToUri, UrisPassUnchanged) {
    // Even bare scheme prefixes with nothing after them pass unchanged.
    for (std::string uri : {"file:///does/not/exist.mov", "https://cdn.example/a b.mov",
                            "http://h/p", "file://", "http://"}) {
        EXPECT_EQ(path_to_uri(uri), uri);
    }
}

TEST_F(PathToUri, NearMissSchemesAreMissingPaths) {
    // The scheme match is case-sensitive and needs both slashes, so these are treated as local
    // paths that cannot be resolved, and the error keeps the input as its path.
    for (std::string text : {"FILE:///x.mov", "Https://h/x", "http:/", "https:/"}) {
        auto r = path_to_uri(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind(), MediaError::Kind::InvalidPath);
        EXPECT_EQ(r.error().path(), text);
    }
}

TEST_F(PathToUri, MissingAndEmptyPaths) {
    // Relative paths resolve against the working directory, and dir_ holds no clip.mov.
    fs::current_path(dir_);
    auto missing = path_to_uri("clip.mov");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "Invalid path clip.mov: Cannot resolve path: No such file or directory (os error 2)");
    auto empty = path_to_uri("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().path(), "");
    // Only the prefix is checked; the operating system's reason is not fixed here.
    EXPECT_TRUE(empty.error().text().starts_with("Invalid path : Cannot resolve path: "));
}

// The URI names the file itself: characters that mean something in a URI
// ("#" starts a fragment, "%" an escape, "?" a query) are escaped.
TEST_F(PathToUri, LinksResolvedAndNamesEscaped) {
    // canonical also resolves any links in the temporary directory's own path, so the expected URI
    // matches what path_to_uri resolves to.
    const auto real = fs::canonical(dir_) / "real dir";
    // Builds the expected URI with GLib and frees the string GLib allocated.
    const auto uri_of = [](const fs::path& path) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string text = uri;
        g_free(uri);
        return text;
    };
    EXPECT_EQ(path_to_uri((dir_ / "link" / "My Clip.mov").string()), uri_of(real / "My Clip.mov"));
    EXPECT_TRUE(uri_of(real / "My Clip.mov").ends_with("/real%20dir/My%20Clip.mov"));
    // A relative name reached through the link must also come out as the real path.
    fs::current_path(dir_ / "link");
    EXPECT_EQ(path_to_uri("My Clip.mov"), uri_of(real / "My Clip.mov"));

    // Each name must survive a round trip back through g_filename_from_uri. "50%25.mov" checks
    // that a literal which looks like an escape is itself escaped.
    for (const std::string name :
         {"rec #1.mov", "50%.mov", "50%25.mov", "what?.mov", "ü 会議.mov"}) {
        // Created in the real directory, which is also the current directory by way of the link.
        std::ofstream(real / name) << "x";
        const auto uri = path_to_uri(name);
        ASSERT_TRUE(uri) << name;
        gchar* back = g_filename_from_uri(uri->c_str(), nullptr, nullptr);
        ASSERT_NE(back, nullptr) << *uri;
        EXPECT_EQ(fs::path(back), real / name) << *uri;
        g_free(back);
    }
}

// A failing initializer's message is cached: three calls run it once and return the same error
// each time.
TEST(InitCell, OutcomeStoredOnceEvenWhenItFailed) {
    detail::InitCell cell;
    int calls = 0;
    auto failing = [&]() -> std::optional<std::string> {
        ++calls;
        return "Could not initialize GES.";
    };
    for (int i = 0; i < 3; ++i) {
        auto r = cell.get_or_init(failing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "GStreamer initialization failed: Could not initialize GES.");
    }
    EXPECT_EQ(calls, 1);
}

TEST(Init, SucceedsOnceFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // All eight threads call init at the same time, and each must see success.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok += init().has_value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 8);
}

}  // namespace
}  // namespace media_engine
