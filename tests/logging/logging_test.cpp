/*
 * Tests the logging set-up from the outside: what happens to records before installation, that
 * level filtering happens before any format argument is formatted, the layout of file lines,
 * rotation into one previous file, a standard-output relay that never makes a logging thread wait,
 * and an in-memory capture. A custom fmt formatter counts how often arguments are formatted, so a
 * test can tell a record that was dropped early from one that was formatted and then discarded.
 * Each test installs logging into its own temporary folder, and TearDown uninstalls it before
 * removing that folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "logging/install.hpp"
#include "logging/log.hpp"
#include "logging/stdout_relay.hpp"
#include "support/stdout_pipe.hpp"

namespace {

// The tests reset this count and then read it to see whether a record's arguments were ever
// formatted.
int g_formatted = 0;
struct CountsFormatting {};

}  // namespace

template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string_view> {
    // Each formatting adds one to the count and writes "counted", which the expected file text
    // looks for.
    auto format(CountsFormatting, format_context& ctx) const {
        ++g_formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace quinsely::log {
namespace {

namespace fs = std::filesystem;

class Logging : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid and the test name keep concurrent runs and tests in separate folders. The folder
        // is removed first, so files left by an earlier run cannot distort the size and line
        // counts.
        dir_ = fs::temp_directory_path() /
               ("quinsely-log-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override {
        uninstall_logging();
        fs::remove_all(dir_);
    }
    std::string file_text() const {
        std::ifstream in(dir_ / kLogFileName);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
};

// A record made before installation is never formatted and is not written to the file later.
TEST_F(Logging, RecordsBeforeInstallationAreDroppedUnformatted) {
    g_formatted = 0;
    QLOG_ERROR("quinsely_desktop", "early {}", CountsFormatting{});
    EXPECT_EQ(g_formatted, 0);
    ASSERT_TRUE(install_logging(dir_, kThreshold, false));
    EXPECT_EQ(file_text(), "");
}

TEST_F(Logging, DefaultThresholdKeepsLifecycleLinesAndDropsDebugBeforeFormatting) {
    ASSERT_TRUE(install_logging(dir_, kThreshold, false));
    g_formatted = 0;
    QLOG_DEBUG("quinsely_desktop", "debug {}", CountsFormatting{});
    EXPECT_EQ(g_formatted, 0);
    QLOG_INFO("quinsely_desktop::capture::commands", "Starting capture of {}", CountsFormatting{});
    QLOG_WARN("quinsely_desktop::api", "retry {}", CountsFormatting{});
    QLOG_ERROR("quinsely_desktop", "failed {}", CountsFormatting{});
    // Three calls are formatted: Info, Warn and Error pass the default threshold, and Debug is not
    // formatted.
    EXPECT_EQ(g_formatted, 3);
    const std::string text = file_text();
    // A line starts with "[level] [target] [file:" followed by the line number.
    EXPECT_NE(text.find("[info] [quinsely_desktop::capture::commands] [logging_test.cpp:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Starting capture of counted\n"), std::string::npos) << text;
    EXPECT_NE(text.find("retry counted\n"), std::string::npos) << text;
    EXPECT_NE(text.find("failed counted\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug"), std::string::npos) << text;
}

TEST_F(Logging, ThresholdErrorDropsInfoAndWarnBeforeFormatting) {
    ASSERT_TRUE(install_logging(dir_, Level::Error, false));
    g_formatted = 0;
    QLOG_INFO("quinsely_desktop", "info {}", CountsFormatting{});
    QLOG_WARN("quinsely_desktop", "warn {}", CountsFormatting{});
    EXPECT_EQ(g_formatted, 0);
    QLOG_ERROR("quinsely_desktop::capture::commands", "failed {}", CountsFormatting{});
    EXPECT_EQ(g_formatted, 1);
    const std::string text = file_text();
    EXPECT_NE(text.find("[error] [quinsely_desktop::capture::commands] [logging_test.cpp:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("failed counted\n"), std::string::npos);
    EXPECT_EQ(text.find("info"), std::string::npos);
}

// Each iteration adds about 960 bytes to the estimate (900 of payload plus about 60 of prefix).
// The loop stops near 1.9 MB, and the size check below shows the file never goes over
// kMaxLogFileBytes.
TEST_F(Logging, RotationKeepsThePreviousFileSoTheFirstLineOutlivesAMegabyte) {
    ASSERT_TRUE(install_logging(dir_, kThreshold, false));
    QLOG_INFO("t", "the first line: how the capture started");
    const std::string payload(900, 'x');
    std::uintmax_t previous = 0;
    bool rotated = false;
    std::uintmax_t written = 0;
    // More than a megabyte of records after it, past one rotation.
    for (int i = 0; written < 1'900'000; ++i) {
        QLOG_INFO("t", "{} {}", i, payload);
        written += payload.size() + 60;
        const auto size = fs::file_size(dir_ / kLogFileName);
        ASSERT_LE(size, kMaxLogFileBytes);
        // A drop in size means rotation. The new file then holds one line, and previous + size
        // being over the limit shows that rotation happened only for a record that would not fit.
        if (size < previous) {
            rotated = true;
            // The new file holds exactly the record that did not fit.
            const std::string text = file_text();
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
            EXPECT_NE(text.find(" " + std::to_string(i) + " x"), std::string::npos);
            EXPECT_GT(previous + size, kMaxLogFileBytes);
        }
        previous = size;
    }
    EXPECT_TRUE(rotated);
    // The first record is still the first line of the rotated file.
    std::ifstream older(dir_ / kRotatedLogFileName);
    std::string first;
    std::getline(older, first);
    EXPECT_NE(first.find("the first line: how the capture started"), std::string::npos) << first;
    // Only the current and the rotated file exist; each is owner read-write only, and the folder
    // is owner-only.
    int files = 0;
    for (auto& entry : fs::directory_iterator(dir_)) {
        ++files;
        // The log is the user's own.
        EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << entry.path();
    }
    EXPECT_EQ(files, 2);
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A terminal or pipe that does not read holds up no thread that logs: the
// file gets every line at once, standard output what fits in its backlog and
// a count of the rest once it reads again.
TEST_F(Logging, AStandardOutputNobodyReadsHoldsUpNoCaller) {
    using namespace std::chrono_literals;
    // Standard output goes into a pipe that nobody reads until start_reading.
    testing::StdoutPipe out;
    ASSERT_TRUE(install_logging(dir_, kThreshold, true));
    // About 170 bytes a line: past the pipe and the backlog, short of the file's rotation.
    constexpr int kLines = 5000;
    const std::string payload(80, 'y');
    auto logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i)
            QLOG_WARN("quinsely_desktop::api", "line {} {}", i, payload);
    });
    // Nothing is checked while standard output, which the test's own report
    // goes to, does not move.
    const bool returned = logging.wait_for(30s) == std::future_status::ready;
    // The file is read while the pipe is still blocked, so it must already hold all 5000 lines.
    const std::string text = file_text();
    out.start_reading();
    logging.wait();
    uninstall_logging();  // writes what waits
    const std::string written = out.restore();
    EXPECT_TRUE(returned) << "a caller waited on the output";
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines);
    ASSERT_LT(text.size(), kMaxLogFileBytes);
    ASSERT_GT(text.size(), StdoutRelay::kBacklogBytes + 256 * 1024);
    // Lines in order from the first, then how many were dropped after them.
    const std::regex line_re("line (\\d+) y+\n");
    int next = 0;
    for (auto it = std::sregex_iterator(written.begin(), written.end(), line_re);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(std::stoi((*it)[1].str()), next);
        ++next;
    }
    std::smatch note;
    ASSERT_TRUE(std::regex_search(
        written, note,
        std::regex("\\[(\\d+) log lines were dropped here: the standard output did not take "
                   "them in time\\]\n$")))
        << written.substr(written.size() > 300 ? written.size() - 300 : 0);
    EXPECT_GT(next, 1000);
    // Lines written plus the dropped count in the final note must add up to 5000.
    EXPECT_EQ(next + std::stoi(note[1].str()), kLines) << "every line written or counted";
}

TEST_F(Logging, CaptureKeepsTargetFileAndLine) {
    auto capture = install_capture(Level::Warn);
    QLOG_INFO("media_engine::render", "dropped");
    // __LINE__ + 1 is the line of the warning below, which is the record's expected line.
    const int line = __LINE__ + 1;
    QLOG_WARN("media_engine::render", "[media-engine] retry {}", 2);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "media_engine::render");
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].line, line);
    EXPECT_EQ(records[0].file, __FILE__);
    EXPECT_EQ(records[0].message, "[media-engine] retry 2");
    EXPECT_TRUE(capture.mentions("retry"));
}

}  // namespace
}  // namespace quinsely::log
