// The preview commands as the page meets them: a headless agent whose
// command table the test drives, and the pictures its seeks answer.
#pragma once

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "media_engine/init.hpp"
#include "preview/state.hpp"
#include "support/agent_app.hpp"
#include "support/headless_app.hpp"
#include "support/media_fixture.hpp"

namespace quinsely::preview {

using shell::Reply;

// A failed decode yields the default: 0 by 0 with no pixels.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// WebPDecodeRGBA allocates a buffer of width * height * 4 bytes. It is copied into the vector and
// then released with WebPFree.
inline Picture decode_webp(std::span<const std::uint8_t> bytes) {
    Picture picture;
    std::uint8_t* pixels =
        WebPDecodeRGBA(bytes.data(), bytes.size(), &picture.width, &picture.height);
    if (!pixels) return {};
    // Casting to size_t before multiplying keeps a large width times height from overflowing int.
    picture.rgba.assign(pixels, pixels + std::size_t(picture.width) * picture.height * 4);
    WebPFree(pixels);
    return picture;
}

class PreviewCommands : public ::testing::Test {
  protected:
    // The media engine must be initialised before the agent is built. The PreviewState is taken
    // from the app handle so tests can reach the session directly.
    void SetUp() override {
        ASSERT_TRUE(media_engine::init());
        agent_.build();
        state_ = agent_.app->handle().state_ptr<PreviewState>();
    }

    // The driver starts only once the shell reports ready, and the whole run is bounded at 60 s.
    // An ASSERT failing inside the lambda leaves only the lambda.
    void run(std::function<void()> driver) {
        testing::run_with_driver(
            *agent_.app, *agent_.shell,
            [&] {
                ASSERT_TRUE(agent_.shell->wait_ready());
                driver();
            },
            {}, std::chrono::seconds(60));
    }
    // The call blocks on the reply's future; invoke_later in the derived fixtures keeps the future
    // instead.
    Reply invoke(const std::string& command, const nlohmann::json& args) {
        return agent_.shell->invoke(command, args.dump()).get();
    }
    Reply start(const std::string& edl_json, const std::string& source) {
        return invoke("preview_start", {{"edlJson", edl_json}, {"sourcePath", source}});
    }
    Reply at(const std::string& command, double seconds) {
        return invoke(command, {{"positionSeconds", seconds}});
    }
    void expect_error(const Reply& reply, const std::string& text) {
        EXPECT_TRUE(reply.is_error()) << reply.json_text();
        EXPECT_EQ(reply.error_text(), text);
    }
    // Commands with nothing to return, such as a successful start or stop, answer the JSON text
    // null.
    void expect_null(const Reply& reply) {
        EXPECT_EQ(reply.kind(), Reply::Kind::Json) << reply.error_text();
        EXPECT_EQ(reply.json_text(), "null");
    }
    // A seek answers raw WebP bytes, decoded here so tests compare pixels rather than encoded
    // bytes.
    Picture frame_at(double seconds) {
        const Reply reply = at("preview_seek", seconds);
        EXPECT_EQ(reply.kind(), Reply::Kind::Raw) << reply.error_text();
        return decode_webp(reply.bytes());
    }

    // A list with a single keep from start to end seconds, in version 1 EDL JSON.
    static std::string list_keeping(double start, double end) {
        return nlohmann::json{
            {"version", 1},
            {"resourceId", "r"},
            {"ops", {{{"type", "keep"}, {"startSeconds", start}, {"endSeconds", end}}}}}
            .dump();
    }

    // A generated 3 s clip with the ball pattern, shared by every test of the fixture.
    std::string source_ = testing::test_media({.seconds = 3.0, .video_pattern = "ball"}).string();
    testing::AgentApp agent_;
    std::shared_ptr<PreviewState> state_;
};

}  // namespace quinsely::preview
