// Scrubbing: seeks that supersede one another, as a page sends them while the
// user drags along the timeline. However many seeks were superseded and
// however long the edit, the newest seek answers its own picture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "preview/commands.hpp"
#include "preview/preview_fixture.hpp"
#include "support/media_fixture.hpp"

namespace quinsely::preview {
namespace {

using namespace std::chrono_literals;

// `count` kept ranges of equal length, with a gap of the same length after
// each, making an edit 10 s long from a 20 s source.
std::string edit_of(int count) {
    const double length = 10.0 / count;
    nlohmann::json ops = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const double start = 2 * length * i;
        ops.push_back({{"type", "keep"}, {"startSeconds", start}, {"endSeconds", start + length}});
    }
    return nlohmann::json{{"version", 1}, {"resourceId", "r"}, {"ops", ops}}.dump();
}

class PreviewScrubbing : public PreviewCommands, public ::testing::WithParamInterface<int> {
  protected:
    void run_long(std::function<void()> driver) {
        testing::run_with_driver(
            *agent_.app, *agent_.shell,
            [&] {
                ASSERT_TRUE(agent_.shell->wait_ready());
                driver();
            },
            {}, std::chrono::seconds(400));
    }
    std::future<Reply> seek_later(double seconds) {
        return agent_.shell->invoke("preview_seek",
                                    nlohmann::json{{"positionSeconds", seconds}}.dump());
    }
    // The answer of a seek, which must come within a generous bound.
    static Reply answer(std::future<Reply>& reply) {
        EXPECT_EQ(reply.wait_for(60s), std::future_status::ready);
        return reply.get();
    }
    static void expect_picture(const Reply& reply, const Picture& expected, const char* what) {
        ASSERT_EQ(reply.kind(), Reply::Kind::Raw) << what << ": " << reply.error_text();
        EXPECT_EQ(decode_webp(reply.bytes()).rgba, expected.rgba) << what;
    }

    std::string long_source_ =
        testing::test_media({.seconds = 20.0, .video_pattern = "ball"}).string();
};

// Edits of 1, 100, 1,000 and 5,000 ranges: the longer ones are laid out a
// window of clips at a time, which far seeks move.
TEST_P(PreviewScrubbing, TheNewestSeekAlwaysAnswersItsPicture) {
    const int ranges = GetParam();
    // The newest seek goes to kTarget; kNear lies among the same clips,
    // kFar among others.
    constexpr double kTarget = 5.5;
    constexpr double kNear = 5.3;
    constexpr double kFar = 9.1;
    const double burst[] = {0.3, kFar, 2.2, 7.7, 4.4, 0.9, 8.8, 3.3, kNear, kTarget};
    {
        run_long([&] {
            // What the positions show when nothing is superseded.
            expect_null(start(edit_of(ranges), long_source_));
            const Picture target = frame_at(kTarget);
            ASSERT_FALSE(target.rgba.empty());
            const Picture near = frame_at(kNear);
            const Picture far = frame_at(kFar);
            ASSERT_NE(far.rgba, target.rgba);
            ASSERT_NE(near.rgba, target.rgba);

            // A seek cancelled by a newer one 100 to 200 ms after it was sent:
            // while a fresh session makes its pipeline, or while a seek far
            // away lays out other clips.
            for (const double first_position : {kNear, kFar}) {
                const Picture& first_picture = first_position == kNear ? near : far;
                for (const auto delay : {100ms, 150ms, 200ms}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "first seek to " << first_position << " s, cancelled after "
                                 << delay.count() << " ms");
                    expect_null(start(edit_of(ranges), long_source_));
                    auto cancelled = seek_later(first_position);
                    std::this_thread::sleep_for(delay);
                    auto newest = seek_later(kTarget);
                    const Reply first = answer(cancelled);
                    if (first.kind() == Reply::Kind::Raw) {
                        EXPECT_EQ(decode_webp(first.bytes()).rgba, first_picture.rgba);
                    } else {
                        EXPECT_EQ(first.error_text(), superseded_seek_error().text());
                    }
                    expect_picture(answer(newest), target, "after a cancelled seek");
                }
            }

            // Bursts of ten, sent at once and spread over a few hundred ms.
            for (const auto gap : {0ms, 30ms}) {
                std::vector<std::future<Reply>> sent;
                for (const double position : burst) {
                    sent.push_back(seek_later(position));
                    std::this_thread::sleep_for(gap);
                }
                for (std::size_t i = 0; i + 1 < sent.size(); ++i) answer(sent[i]);
                expect_picture(answer(sent.back()), target, "the newest of a burst");
            }
            // And the session goes on answering.
            expect_picture(at("preview_seek", kFar), far, "a plain seek afterwards");
        });
    }
}

INSTANTIATE_TEST_SUITE_P(EditSizes, PreviewScrubbing, ::testing::Values(1, 100, 1000, 5000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Ranges";
                         });

}  // namespace
}  // namespace quinsely::preview
