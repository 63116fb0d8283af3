#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/app_state.hpp"
#include "lib/deep_link.hpp"
#include "logging/install.hpp"
#include "support/agent_app.hpp"
#include "support/headless_app.hpp"
#include "support/secrets.hpp"

namespace quinsely {
namespace {

struct Delivery {
    std::string name;
    std::vector<std::string> links;
    std::optional<std::string> token;  // stored and emitted; none: nothing happens
};

class DeepLinks : public ::testing::Test {
  protected:
    void SetUp() override {
        agent_.build();
        state_ = agent_.app->handle().state_ptr<AppState>();
    }
    std::vector<std::string> auth_events() const {
        std::vector<std::string> out;
        for (const auto& event : agent_.shell->emitted()) {
            if (event.event == "auth-token") out.push_back(event.payload_json);
        }
        return out;
    }
    testing::AgentApp agent_;
    std::shared_ptr<AppState> state_;
};

TEST_F(DeepLinks, TokenTakenFromAuthLinksOnly) {
    const Delivery deliveries[] = {
        {"second of two links",
         {"https://example.com/?token=nope", "quinsely://auth?token=abc"},
         "abc"},
        {"token twice", {"quinsely://auth?token=first&token=second"}, "first"},
        {"escapes and plus", {"quinsely://auth?x=1&token=a%2Bb+c%20d%C3%A9"}, "a+b c d\u00e9"},
        {"path after host", {"quinsely://auth/callback/?token=t1"}, "t1"},
        {"scheme in capitals", {"QUINSELY://auth?token=t2"}, "t2"},
        {"bare token", {"quinsely://auth?token"}, ""},
        {"other host", {"quinsely://login?token=t3"}, std::nullopt},
        {"host in capitals", {"quinsely://AUTH?token=t4"}, std::nullopt},
        {"no token", {"quinsely://auth?tokens=t5"}, std::nullopt},
        {"no query", {"quinsely://auth#token=t6"}, std::nullopt},
        {"other scheme", {"https://auth?token=t7"}, std::nullopt},
        {"not a URL", {"::::"}, std::nullopt},
    };
    testing::run_with_driver(*agent_.app, *agent_.shell, [&] {
        ASSERT_TRUE(agent_.shell->wait_ready());
        for (const auto& delivery : deliveries) {
            *state_->token.lock() = std::nullopt;
            auto before = auth_events().size();
            agent_.shell->open_urls(delivery.links).get();
            auto events = auth_events();
            EXPECT_EQ(state_->auth_token(), delivery.token) << delivery.name;
            if (delivery.token) {
                ASSERT_EQ(events.size(), before + 1) << delivery.name;
                EXPECT_EQ(events.back(), nlohmann::json(*delivery.token).dump()) << delivery.name;
            } else {
                EXPECT_EQ(events.size(), before) << delivery.name;
            }
        }
    });
}

TEST_F(DeepLinks, MalformedPayloadsAreIgnored) {
    testing::run_with_driver(*agent_.app, *agent_.shell, [&] {
        ASSERT_TRUE(agent_.shell->wait_ready());
        for (const char* payload :
             {"", "not json", R"({"a":"quinsely://auth?token=x"})", R"("quinsely://auth?token=x")",
              R"(["quinsely://auth?token=x", 1])"}) {
            agent_.app->handle().run_on_main(
                [this, payload] { on_deep_link_event(agent_.app->handle(), payload); });
            agent_.shell->run_in_loop([] {}).get();
            EXPECT_EQ(state_->auth_token(), std::nullopt) << payload;
        }
    });
    EXPECT_TRUE(auth_events().empty());
}

TEST_F(DeepLinks, PoisonedSlotSkipsTheStoreButStillTellsThePage) {
    testing::run_with_driver(*agent_.app, *agent_.shell, [&] {
        ASSERT_TRUE(agent_.shell->wait_ready());
        state_->token.poison();
        agent_.shell->open_urls({"quinsely://auth?token=t"}).get();
    });
    EXPECT_EQ(auth_events(), std::vector<std::string>{"\"t\""});
    EXPECT_EQ(*state_->token.lock(), std::nullopt);
}

TEST_F(DeepLinks, LinksAreLoggedWithTheTokenMasked) {
    auto capture = log::install_capture(log::Level::Info);
    testing::run_with_driver(*agent_.app, *agent_.shell, [&] {
        ASSERT_TRUE(agent_.shell->wait_ready());
        agent_.shell
            ->open_urls({"quinsely://auth?a=1&token=SeCrEt%21&token=SeCrEt2#x",
                         "quinsely:%%?Token=SeCrEt3"})
            .get();
    });
    EXPECT_TRUE(capture.mentions("Received deep-link: quinsely://auth?a=1&token=***&token=***#x"));
    EXPECT_TRUE(capture.mentions("Received deep-link: quinsely:%%?Token=***"));
    EXPECT_TRUE(capture.mentions("Auth token received via deep-link"));
    for (const char* secret : {"SeCrEt", "SeCrEt2", "SeCrEt3"})
        testing::expect_no_secret(capture, secret);
    log::uninstall_logging();
}

TEST(MaskToken, OnlyTokenValuesAreHidden) {
    const std::pair<std::string, std::string> cases[] = {
        {"quinsely://auth?token=abc", "quinsely://auth?token=***"},
        {"quinsely://auth?tok%65n=abc&x=token", "quinsely://auth?tok%65n=***&x=token"},
        {"quinsely://auth", "quinsely://auth"},
        {"quinsely://auth?token", "quinsely://auth?token"},
        {"quinsely://auth?x=1#token=abc", "quinsely://auth?x=1#token=***"},
    };
    for (const auto& [link, masked] : cases) EXPECT_EQ(mask_token(link), masked);
}

}  // namespace
}  // namespace quinsely
