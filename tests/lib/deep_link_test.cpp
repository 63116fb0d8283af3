#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <random>

#include "app/state.hpp"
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

// Fails when any run of three characters of `token` that holds a capital
// letter is in a record, or a record holds a control character. The links
// below write capitals only in token values (and in the scheme and in a
// parameter name "TOKEN" whose letters no token uses).
void expect_no_piece_of(const log::LogCapture& capture, const std::string& token,
                        const std::string& link) {
    for (const auto& record : capture.records()) {
        for (const char c : record.message) {
            ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20) << record.message;
        }
        for (std::size_t i = 0; i + 3 <= token.size(); ++i) {
            const std::string piece = token.substr(i, 3);
            if (piece.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos) continue;
            EXPECT_EQ(record.message.find(piece), std::string::npos)
                << "link " << ::testing::PrintToString(link) << " stored "
                << ::testing::PrintToString(token) << " logged " << record.message;
        }
    }
}

class DeepLinkLog : public DeepLinks {
  protected:
    // Hands each link to the handler on the main thread and checks what it
    // stored against what it logged; `expected` (when given) is what each
    // link must store.
    void check(const std::vector<std::string>& links,
               const std::vector<std::optional<std::string>>& expected = {}) {
        auto capture = log::install_capture(log::Level::Info);
        testing::run_with_driver(*agent_.app, *agent_.shell, [&] {
            ASSERT_TRUE(agent_.shell->wait_ready());
            auto handle = agent_.app->handle();
            std::promise<void> done;
            handle.run_on_main([&] {
                for (std::size_t i = 0; i < links.size(); ++i) {
                    *state_->token.lock() = std::nullopt;
                    capture.clear();
                    handle_deep_link(handle, links[i]);
                    const auto stored = state_->auth_token();
                    if (!expected.empty()) {
                        EXPECT_EQ(stored, expected[i]) << ::testing::PrintToString(links[i]);
                    }
                    EXPECT_TRUE(capture.mentions("Received deep-link: "));
                    if (stored) expect_no_piece_of(capture, *stored, links[i]);
                    if (stored) ++stored_count;
                }
                done.set_value();
            });
            done.get_future().wait();
        });
        log::uninstall_logging();
    }
    std::size_t stored_count = 0;
};

TEST_F(DeepLinkLog, OddLinksNeverLogAPieceOfTheStoredToken) {
    const std::pair<std::string, std::string> cases[] = {
        {"quinsely://auth?token=abc?SECRETPART", "abc?SECRETPART"},
        {"quinsely://auth?t\token=SECRET3", "SECRET3"},
        {"quinsely://auth?to\nken=SECRET4", "SECRET4"},
        {"quinsely://auth?tok%65n=SECRET5", "SECRET5"},
        {"quinsely://auth?%74oken=SECRET6", "SECRET6"},
        {"quinsely://auth?x=1&token=SEC%52ET7&token=OTHER", "SECRET7"},
        {"quinsely://auth?token=SECRET+EIGHT", "SECRET EIGHT"},
        {"quinsely://auth?token=SECRET%0A9X%09Y", "SECRET\n9X\tY"},
        {" quinsely://auth?token=SECRETTEN\n", "SECRETTEN"},
        {"quinsely://auth?token=SECRET%2611&x=2", "SECRET&11"},
        {"quinsely://auth?token=SECRET12#token=SECRET12", "SECRET12"},
        {"quinsely://auth?token\t=SECRET13", "SECRET13"},
        {"QUINSELY://auth/cb?TOKEN=X&token=SECRET14", "SECRET14"},
        {"quinsely://user:SECRET15@auth?token=SECRET15", "SECRET15"},
    };
    std::vector<std::string> links;
    std::vector<std::optional<std::string>> expected;
    for (const auto& [link, token] : cases) {
        links.push_back(link);
        expected.emplace_back(token);
    }
    check(links, expected);
}

TEST_F(DeepLinkLog, FuzzedLinksNeverLogAPieceOfTheStoredToken) {
    std::mt19937 random(20261214);
    const auto pick = [&](const auto& list) { return list[random() % std::size(list)]; };
    const std::string prefixes[] = {"quinsely://auth",  "QUINSELY://auth/",   "quinsely://auth/cb",
                                    " quinsely://auth", "quinsely://auth:80", "quinsely:auth",
                                    "quinsely://x@auth"};
    // Names that read as "token" (or are masked as one) take secret values;
    // the others take lower-case ones, so that only the link's own token
    // could put a secret's capitals in the log.
    const std::string secret_names[] = {"token", "tok%65n", "t\token", "to\nken",
                                        "TOKEN", "%74oken", "token\t", "\ttoken"};
    const std::string other_names[] = {"tok en", "x", "a b", "tokens", ""};
    const std::string separators[] = {"&", "&&", "#", "&#"};
    // Capitals that neither the scheme nor "TOKEN" use, digits, a second "?",
    // and what a reader decodes or drops.
    const std::string value_chars = "ABCDFGHJMPRVWXZ0123456789?=+%\t\n ";
    const std::string other_chars = "abcdefghijkl0123456789?=+%";
    const std::string escapes[] = {"%41", "%42", "%3F", "%26", "%23", "%0A", "%2B"};
    std::vector<std::string> links;
    for (int n = 0; n < 3000; ++n) {
        std::string link = pick(prefixes) + (random() % 8 ? "?" : "");
        const int pairs = 1 + static_cast<int>(random() % 4);
        for (int p = 0; p < pairs; ++p) {
            if (p > 0) link += pick(separators);
            const bool secret = random() % 2;
            link += secret ? pick(secret_names) : pick(other_names);
            if (random() % 6) link += "=";
            const std::string& chars = secret ? value_chars : other_chars;
            const int length = static_cast<int>(random() % 14);
            for (int c = 0; c < length; ++c) {
                link += secret && random() % 6 == 0
                            ? pick(escapes)
                            : std::string(1, chars[random() % chars.size()]);
            }
        }
        links.push_back(std::move(link));
    }
    check(links);
    // The links reach the reader's token often enough to mean something.
    EXPECT_GT(stored_count, 1000u);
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
