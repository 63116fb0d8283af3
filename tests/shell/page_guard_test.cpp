/*
 * Tests the page guard's pure helpers. `judge_navigation` takes the app's origin, a target URL,
 * whether the user started the navigation and the agent's own schemes, and returns Load,
 * OpenOutside or Refuse. `retry_delay` gives the pause before the next attempt to load the page,
 * and `unreachable_page` builds the HTML shown while the page cannot be reached.
 */
#include "shell/gtk/page_guard.hpp"

#include <gtest/gtest.h>

namespace quinsely::shell::gtk {
namespace {

using namespace std::chrono_literals;

TEST(PageGuard, NavigationsTheWindowMayMake) {
    // The agent's own URL schemes, matched regardless of case as the upper-case case shows.
    const std::vector<std::string> own = {"quinsely"};
    const std::string app = "https://app.example";
    struct Case {
        const char* target;
        bool by_user;
        NavigationVerdict verdict;
    };
    // Same origin means same scheme, host and port: the host is compared without regard to case
    // and an explicit 443 equals none, while http or port 8443 counts as another origin.
    const Case cases[] = {
        {"https://app.example/meetings?x=1", false, NavigationVerdict::Load},
        {"https://app.example:443/", true, NavigationVerdict::Load},
        {"https://APP.example/", true, NavigationVerdict::Load},
        // Another origin: the browser, when the user asked; frames otherwise.
        {"https://other.example/", true, NavigationVerdict::OpenOutside},
        {"http://app.example/", true, NavigationVerdict::OpenOutside},
        {"https://app.example:8443/", true, NavigationVerdict::OpenOutside},
        {"https://other.example/", false, NavigationVerdict::Load},
        // The agent's own links go to the agent, from the user only.
        // The agent's own links come only from the top frame's click
        // catcher: as a navigation (of a frame, or by a script) never.
        {"quinsely://auth?token=abc", true, NavigationVerdict::Refuse},
        {"QUINSELY://auth?token=abc", true, NavigationVerdict::Refuse},
        {"quinsely://auth?token=abc", false, NavigationVerdict::Refuse},
        {"about:blank", false, NavigationVerdict::Load},
        {"data:text/html,hi", false, NavigationVerdict::Load},
        {"mailto:someone@example.com", true, NavigationVerdict::OpenOutside},
        {"mailto:someone@example.com", false, NavigationVerdict::Refuse},
        {"file:///etc/passwd", true, NavigationVerdict::Refuse},
        {"javascript:alert(1)", true, NavigationVerdict::Refuse},
        {"not a url", true, NavigationVerdict::Refuse},
    };
    for (const auto& c : cases) {
        // Each case states whether the user started the navigation, since several targets get a
        // different verdict for a user than for a script or frame.
        EXPECT_EQ(judge_navigation(app, c.target, c.by_user, own), c.verdict)
            << c.target << (c.by_user ? " (user)" : " (script)");
    }
}

TEST(PageGuard, RetriesBackOffUpToHalfAMinute) {
    std::vector<long> pauses;
    for (unsigned failures = 1; failures <= 9; ++failures) {
        // The delay doubles from 1 s with each failure, so failure 6 would give 32 s, and it is
        // capped at 30 s.
        pauses.push_back(retry_delay(failures).count());
    }
    EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30, 30}));
}

TEST(PageGuard, UnreachablePageNamesTheAddressAsText) {
    // The address holds HTML markup characters, so the page must escape them rather than embed
    // them.
    const auto page = unreachable_page("http://127.0.0.1:9/<b>&x", "Could not connect", 4s);
    EXPECT_NE(page.find("http://127.0.0.1:9/&lt;b&gt;&amp;x"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>&x"), std::string::npos);
    EXPECT_NE(page.find("Could not connect"), std::string::npos);
    EXPECT_NE(page.find("next attempt in 4 s"), std::string::npos);
    // The built page carries no script element of its own.
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace quinsely::shell::gtk
