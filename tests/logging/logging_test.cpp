#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/install.hpp"
#include "logging/log.hpp"

namespace {

int g_formatted = 0;
struct CountsFormatting {};

}  // namespace

template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string_view> {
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
    EXPECT_EQ(g_formatted, 3);
    const std::string text = file_text();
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

TEST_F(Logging, FileStartsAnewInsteadOfPassing40000Bytes) {
    ASSERT_TRUE(install_logging(dir_, kThreshold, false));
    const std::string payload(900, 'x');
    std::uintmax_t previous = 0;
    bool restarted = false;
    for (int i = 0; i < 120; ++i) {
        QLOG_ERROR("t", "{} {}", i, payload);
        const auto size = fs::file_size(dir_ / kLogFileName);
        ASSERT_LE(size, kMaxLogFileBytes);
        if (size < previous) {
            restarted = true;
            // The new file holds exactly the record that did not fit.
            const std::string text = file_text();
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
            EXPECT_NE(text.find(" " + std::to_string(i) + " x"), std::string::npos);
            // It was restarted only because this record would not fit.
            EXPECT_GT(previous + size, kMaxLogFileBytes);
        }
        previous = size;
    }
    EXPECT_TRUE(restarted);
    int files = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator(dir_)) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(Logging, CaptureKeepsTargetFileAndLine) {
    auto capture = install_capture(Level::Warn);
    QLOG_INFO("media_engine::render", "dropped");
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
