/*
 * Tests run_osascript by writing shell scripts named osascript into a temporary bin folder placed
 * first on PATH. They cover argument passing, raw output, exit and signal failures, a missing
 * program, time-outs and the output cap. OsascriptTest builds its members in declaration order:
 * the TempDir, then the bin folder inside it, then the PathFront that puts that folder first on
 * PATH and restores PATH when the test ends. A second group checks testing::answer_osascript,
 * which answers the agent's AppleScript from a DesktopModel. It is called first directly, then
 * through the built tools/osascript program, found the same way through PATH and steered by two
 * environment variables.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures.hpp"
#include "platform/desktop_model_json.hpp"
#include "platform/osascript.hpp"
#include "support/simulated_osascript.hpp"

namespace quinsely::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Puts a folder in front of PATH for one test.
class PathFront {
  public:
    // Saves the current PATH, or an empty string when PATH is unset, so the destructor can put it
    // back; setenv copies the new value, so the temporary string may go away.
    explicit PathFront(const std::filesystem::path& folder) {
        const char* old = std::getenv("PATH");
        old_ = old ? old : "";
        ::setenv("PATH", (folder.string() + ":" + old_).c_str(), 1);
    }
    // Restores PATH as it was when this object was built, so nested PathFronts unwind in reverse
    // order of construction.
    ~PathFront() { ::setenv("PATH", old_.c_str(), 1); }

  private:
    std::string old_;
};

// Each test gets its own folder and PATH change; the member order below matters because bin_ needs
// dir_ and path_ needs bin_.
class OsascriptTest : public ::testing::Test {
  protected:
    // Installs a shell script named "osascript" with the given body.
    void stand_in(const std::string& body) {
        // Later calls overwrite the same file, so one test can swap the script's behaviour between
        // runs.
        const auto file = bin_ / "osascript";
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before the file is made executable and run.
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        // Sets the mode to owner read, write and execute only, which is enough for the test
        // process to exec the script.
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }

    TempDir dir_;
    // Runs after dir_ is built because it is declared later; creates the folder before PathFront
    // puts it on PATH.
    std::filesystem::path bin_ = [this] {
        std::filesystem::create_directories(dir_ / "bin");
        return dir_ / "bin";
    }();
    PathFront path_{bin_};
};

// The script prints "err" on standard error, and the expected result lacks it, so only standard
// output is returned.
TEST_F(OsascriptTest, PassesTheScriptAsOneArgumentUntouchedAndReturnsStdout) {
    // Prints each argument between brackets; a shell in between would have
    // split, expanded or run parts of the script.
    stand_in(R"(for a in "$@"; do printf '[%s]' "$a"; done; echo "err" >&2)");
    // Leading and trailing newlines, $HOME, backticks, a semicolon, a glob and quotes would all be
    // altered by a shell, so a byte-exact match shows the script reached the program as given.
    const std::string script =
        "\n      tell application \"System Events\"\n        return \"$HOME `id` ; * 'q'\"\n    ";
    auto output = run_osascript(script);
    ASSERT_TRUE(output) << output.error().text();
    // The program is called with exactly two arguments: "-e" followed by the script.
    EXPECT_EQ(*output, "[-e][" + script + "]");
}

TEST_F(OsascriptTest, StandardInputIsEmptyAndOutputBytesAreKeptRaw) {
    // `cat` copies standard input first; anything before the final bytes would show that input was
    // not empty, and a held-open input would make it block. The octal escapes here and the hex
    // escapes below are the same bytes, so any text conversion would break the match.
    stand_in(R"(cat; printf 'caf\303\251 \377\n')");
    auto output = run_osascript("x");
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(*output, "caf\xc3\xa9 \xff\n");
}

TEST_F(OsascriptTest, NonZeroExitAndSignalsAreFailures) {
    // "partial" reaches standard output, yet a non-zero status still makes the call fail, and the
    // message carries the status number.
    stand_in("echo partial; exit 3");
    auto exited = run_osascript("x");
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error().text(), "osascript exited with status 3");

    // The shell kills itself with signal 9, so there is no exit status, and the error names the
    // signal instead.
    stand_in("kill -9 $$");
    auto killed = run_osascript("x");
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().text(), "osascript ended by signal 9");
}

TEST_F(OsascriptTest, MissingProgramIsAFailureNotACrash) {
    // Saves the PATH from before the next line so the test's PATH comes back; the next line then
    // makes PATH hold only a folder that was never created.
    PathFront only_empty(dir_ / "empty");
    ::setenv("PATH", (dir_ / "empty").c_str(), 1);
    auto missing = run_osascript("x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "osascript could not be started: No such file or directory (os error 2)");
}

// With no time-out the script would take five seconds; the two-second bound shows it was stopped
// near 200 ms, and the message repeats the limit in milliseconds.
TEST_F(OsascriptTest, HungScriptIsKilledAtTheTimeOut) {
    stand_in("echo started; sleep 5; echo never");
    const auto began = std::chrono::steady_clock::now();
    auto hung = run_osascript("x", 200ms);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().text(), "osascript did not finish within 200 ms");
    EXPECT_LT(took, 2s);
}

// `exec >&-` closes standard output while the process keeps running, so end of output must not
// count as finished; the call must still wait for the process and stop it at the time-out.
TEST_F(OsascriptTest, ClosingOutputEarlyStillWaitsOnlyUntilTheTimeOut) {
    stand_in("exec >&-; sleep 5");
    const auto began = std::chrono::steady_clock::now();
    auto hung = run_osascript("x", 200ms);
    ASSERT_FALSE(hung);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

// Three million zero bytes are asked for; the call still succeeds, and its result is exactly
// kOsascriptMaxOutput long, so this holds only while that cap is below three million.
TEST_F(OsascriptTest, HugeOutputIsCutNotHoarded) {
    stand_in("head -c 3000000 /dev/zero");
    auto output = run_osascript("x");
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->size(), kOsascriptMaxOutput);
}

// ---- the stand-in that answers from the simulated desktop ----

const DesktopModel& example() {
    // A function-local static, so meeting.json is parsed once and shared; callers that change it
    // take a copy first.
    static const DesktopModel model =
        *load_desktop_model(QUINSELY_SOURCE_DIR "/resources/simulated-desktop/meeting.json");
    return model;
}

// Builds the front-window script for one process name; the name is spliced in unescaped, so a
// caller must escape quotes itself, as the "Say" case does.
std::string front_window_script(const std::string& app) {
    return "\n      tell application \"System Events\"\n        if not (exists process \"" + app +
           "\") then return \"\"\n        tell process \"" + app +
           "\"\n          try\n            return name of front window\n          on error\n"
           "            return \"\"\n          end try\n        end tell\n      end tell\n    ";
}

// answer_osascript returns an exit status, output and error; the lambda folds a non-zero status
// into a "failed: " string so each case can be compared as one value.
TEST(SimulatedOsascript, AnswersTheAgentsScriptsFromTheDesktop) {
    // `auto` drops the reference, so this is a copy and the shared example model stays unchanged.
    auto model = example();
    model.apps.push_back(App{.pid = 90, .name = "Safari", .front_tab_url = "https://zoom.us/j/1"});
    model.apps.push_back(App{.pid = 91, .name = "Firefox", .front_tab_url = "meet.jit.si/room"});
    model.apps.push_back(App{.pid = 92, .name = "Say \"hi\"", .front_window_title = "Quoted"});
    model.windows.push_back(Window{.id = 990, .title = "Zoom", .owner_pid = 90});
    model.windows.push_back(Window{.id = 991, .title = "Jitsi", .owner_pid = 91});

    const auto answer = [&](const std::string& script) {
        const auto a = testing::answer_osascript(model, script);
        return a.exit_status == 0 ? a.output : "failed: " + a.error;
    };
    // The Chrome title and the zoom.us window come from meeting.json; the apps and windows pushed
    // above add Safari, Firefox and the quoted name.
    EXPECT_EQ(answer(front_window_script("Google Chrome")), "Weekly sync - Google Meet\n");
    EXPECT_EQ(answer(front_window_script("zoom.us")), "Zoom Meeting\n");  // its first window
    // In C++ the argument is Say \"hi\", which the AppleScript string reads as Say "hi", the app
    // added above with front_window_title "Quoted".
    EXPECT_EQ(answer(front_window_script("Say \\\"hi\\\"")), "Quoted\n");
    // An unknown process takes the script's return "" branch, which still prints a newline.
    EXPECT_EQ(answer(front_window_script("Nothing")), "\n");
    EXPECT_EQ(answer("tell application \"Safari\" to if (count of windows) > 0 then return URL "
                     "of current tab of front window"),
              "https://zoom.us/j/1\n");
    // The lower-case "firefox" still finds the Firefox app added above and returns its
    // front_tab_url.
    EXPECT_EQ(answer("tell application \"System Events\" to tell process \"firefox\" to get "
                     "value of text field 1 of toolbar 1 of front window"),
              "meet.jit.si/room\n");
    EXPECT_EQ(answer("tell application id \"com.google.Chrome\" to if (count of windows) > 0 "
                     "then return URL of active tab of front window"),
              "https://meet.google.com/abc-defg-hij\n");
    // A browser with windows but no known URL.
    EXPECT_EQ(answer("tell application id \"com.apple.Notes\" to if (count of windows) > 0 "
                     "then return URL of active tab of front window"),
              "missing value\n");
    // Removes the Jitsi window, Firefox's only window, so the same query now succeeds with no
    // output at all, not even a newline.
    model.windows.pop_back();
    EXPECT_EQ(answer("tell application \"System Events\" to tell process \"firefox\" to get "
                     "value of text field 1 of toolbar 1 of front window"),
              "");
    // A script outside the forms shown above gets a non-zero exit status.
    EXPECT_TRUE(answer("display dialog \"hi\"").starts_with("failed: "));

    // With Accessibility off, the System Events script that worked above now fails.
    model.permissions.accessibility = false;
    EXPECT_TRUE(answer(front_window_script("zoom.us")).starts_with("failed: "))
        << "System Events answered without Accessibility";
}

// Runs the same Chrome title query through the real program lookup: tools/osascript is put first
// on PATH, and the desktop file and a state folder inside dir_ are named in the environment.
TEST_F(OsascriptTest, StandInProgramAnswersThroughTheRunner) {
    const std::filesystem::path tools = QUINSELY_BINARY_DIR "/tools";
    if (!std::filesystem::exists(tools / "osascript")) {
        GTEST_SKIP() << "build the whole tree to get tools/osascript";
    }
    PathFront tool(tools);
    ::setenv("QUINSELY_OSASCRIPT_STATE", (dir_ / "state").c_str(), 1);
    ::setenv("QUINSELY_SIMULATED_DESKTOP",
             QUINSELY_SOURCE_DIR "/resources/simulated-desktop/meeting.json", 1);
    // Both variables are cleared before the assertions, so a failing ASSERT cannot leave them set
    // for later tests.
    auto title = run_osascript(front_window_script("Google Chrome"));
    ::unsetenv("QUINSELY_SIMULATED_DESKTOP");
    ::unsetenv("QUINSELY_OSASCRIPT_STATE");
    ASSERT_TRUE(title) << title.error().text();
    EXPECT_EQ(*title, "Weekly sync - Google Meet\n");
}

// As the platform layer does, the stand-in answers from the last desktop
// that parsed while the file is broken, and from the built-in default when
// no valid file was ever seen.
TEST_F(OsascriptTest, StandInKeepsTheLastValidDesktopWhileTheFileIsBroken) {
    // Each run_osascript call starts a new process, so whatever the tool remembers between runs
    // must outlast it; it gets a state folder of its own inside dir_.
    const std::filesystem::path tools = QUINSELY_BINARY_DIR "/tools";
    if (!std::filesystem::exists(tools / "osascript")) {
        GTEST_SKIP() << "build the whole tree to get tools/osascript";
    }
    PathFront tool(tools);
    const auto file = dir_ / "desktop.json";
    ::setenv("QUINSELY_OSASCRIPT_STATE", (dir_ / "state").c_str(), 1);
    ::setenv("QUINSELY_SIMULATED_DESKTOP", file.c_str(), 1);
    // Builds a valid desktop with one Chrome window, pid 77, whose front tab has the given URL;
    // the URL is spliced into the JSON unescaped.
    const auto desktop_with = [](const std::string& url) {
        return R"({"windows": [{"id": 7, "title": "Call", "frame": {}, "ownerPid": 77}],
                   "apps": [{"pid": 77, "name": "Google Chrome", "bundleId": "com.google.Chrome",
                             "frontTabUrl": ")" +
               url + R"("}]})";
    };
    const std::string tab_script =
        "tell application id \"com.google.Chrome\" to if (count of windows) > 0 then return URL "
        "of active tab of front window";
    // Overwrites the desktop file directly, then asks Chrome's active tab URL through the tool; a
    // failure becomes a "failed: " string.
    const auto answer = [&](const std::string& content) -> std::string {
        std::ofstream(file, std::ios::trunc) << content;
        auto url = run_osascript(tab_script);
        return url ? *url : "failed: " + url.error().text();
    };
    struct Case {
        std::string file;
        std::string answer;
    };
    // Order matters, since each answer depends on the last valid file before it. A truncated file
    // before any valid one gives the default desktop. Later broken, empty or unknown-key files
    // keep whichever valid URL came last: first aaa-bbbb-ccc, then zoom.us/j/42.
    const Case cases[] = {
        {"{\"apps\": [", "failed: "},  // nothing valid seen yet: the built-in default, no Chrome
        {desktop_with("https://meet.google.com/aaa-bbbb-ccc"),
         "https://meet.google.com/aaa-bbbb-ccc\n"},
        {"{\"apps\": [", "https://meet.google.com/aaa-bbbb-ccc\n"},
        {R"({"windows": [], "unknownKey": 1})", "https://meet.google.com/aaa-bbbb-ccc\n"},
        {desktop_with("https://zoom.us/j/42"), "https://zoom.us/j/42\n"},
        {"", "https://zoom.us/j/42\n"},
    };
    for (const auto& c : cases) {
        const auto got = answer(c.file);
        // "failed: " is a marker, not an exact answer: without Chrome on the default desktop,
        // either a failure or a bare newline is accepted.
        if (c.answer == "failed: ") {
            EXPECT_TRUE(got.starts_with("failed: ") || got == "\n") << c.file << " -> " << got;
        } else {
            EXPECT_EQ(got, c.answer) << c.file;
        }
    }
    ::unsetenv("QUINSELY_SIMULATED_DESKTOP");
    ::unsetenv("QUINSELY_OSASCRIPT_STATE");
}

}  // namespace
}  // namespace quinsely::platform
