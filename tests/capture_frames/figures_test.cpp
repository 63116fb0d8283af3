/*
 * Checks that CaptureFigures adds its drop counters into dropped() and summary(). It also checks
 * FigureLog, which reads a shared CaptureFigures and an injected clock and writes one Info summary
 * on a tick() once ten seconds of that clock have passed since the start or the last report.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capture/figures.hpp"
#include "logging/install.hpp"

namespace quinsely::capture {
namespace {

using namespace std::chrono_literals;

TEST(CaptureFigures, DropsAddUpOverEveryStage) {
    CaptureFigures figures;
    figures.captured = 300;
    figures.encoded = 290;
    figures.shed_in_flight = 1;
    figures.dropped_encoder_full = 2;
    figures.refused = 4;
    figures.audio_blocks = 470;
    figures.audio_late = 3;
    figures.upload_bytes = 1200;
    // dropped() adds the three drop stages, 1 + 2 + 4 = 7; late audio blocks are reported apart
    // from it.
    EXPECT_EQ(figures.dropped(), 7u);
    EXPECT_EQ(figures.summary(),
              "captured 300, encoded 290, dropped 7 (frame channel 1, encoder full 2, "
              "refused 4), audio late 3 of 470 blocks, 1200 bytes to upload");
}

// The log reports once per ten seconds of its clock, whatever the tick rate.
TEST(FigureLog, ReportsAtInfoEveryTenSecondsOfItsClock) {
    auto logs = log::install_capture(log::Level::Info);
    auto figures = std::make_shared<CaptureFigures>();
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    FigureLog figure_log(figures, [&now] { return now; });

    std::vector<bool> reported;
    // Ticks every 3 s for 30 s: reports at 12 s and at 24 s, the first ticks
    // at least 10 s after the start and after the last report.
    for (int second = 3; second <= 30; second += 3) {
        now += 3s;
        figures->captured += 90;
        reported.push_back(figure_log.tick());
    }
    // Ticks fall at 3, 6 … 30 s. The fourth (12 s) and the eighth (24 s) report, having seen 4 ×
    // 90 = 360 and 8 × 90 = 720 captured frames.
    EXPECT_EQ(reported, (std::vector<bool>{false, false, false, true, false, false, false, true,
                                           false, false}));
    std::vector<std::string> lines;
    for (const auto& record : logs.records_at(log::Level::Info)) lines.push_back(record.message);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Capture figures: captured 360, encoded 0, dropped 0", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("Capture figures: captured 720,", 0), 0u) << lines[1];
}

TEST(FigureLog, ALongSilenceGivesOneReportNotABacklog) {
    auto logs = log::install_capture(log::Level::Info);
    auto now = std::chrono::steady_clock::time_point{};
    FigureLog figure_log(std::make_shared<CaptureFigures>(), [&now] { return now; });
    // 95 s of silence gives one report, not nine. The next is due 10 s after it, so 9 s later is
    // too early and 10 s is on time.
    now += 95s;
    EXPECT_TRUE(figure_log.tick());
    EXPECT_FALSE(figure_log.tick());
    now += 9s;
    EXPECT_FALSE(figure_log.tick());
    now += 1s;
    EXPECT_TRUE(figure_log.tick());
    EXPECT_EQ(logs.records_at(log::Level::Info).size(), 2u);
}

}  // namespace
}  // namespace quinsely::capture
