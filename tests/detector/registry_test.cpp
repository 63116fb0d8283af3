/*
 * Checks AppRegistry, which maps an application's bundle or Linux id, its window title and a
 * browser tab URL to a meeting platform. The tests cover both the embedded registry and documents
 * passed to from_document. The embedded tests pin the platform list and run typical titles and
 * URLs through match_window. The document tests pin how bad regular expressions, Unicode space
 * classes, entry order, duplicate keys and malformed JSON are handled. expect_matches runs a table
 * of windows and checks both the matched id and that the match carries that entry's name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "detector/browsers.hpp"
#include "detector/platform.hpp"

namespace quinsely::detector {
namespace {

using Opt = std::optional<std::string>;

TEST(EmbeddedRegistry, ListsThePlatformsInOrderWithUniqueIds) {
    const AppRegistry registry;
    const auto& apps = registry.apps();
    // The registry keeps document order, so both the count and each position are fixed.
    ASSERT_EQ(apps.size(), 20u);
    const std::vector<std::string> expected{
        "google-meet", "teams",   "zoom",      "slack",       "skype",  "goto",   "discord",
        "webex",       "whereby", "bluejeans", "ringcentral", "gather", "loom",   "around",
        "facetime",    "youtube", "linkedIn",  "local",       "url",    "capture"};
    std::set<std::string> hosts;
    std::size_t host_count = 0;
    for (std::size_t i = 0; i < apps.size(); ++i) {
        EXPECT_EQ(apps[i].id, expected[i]);
        for (const auto& [host, def] : apps[i].hosts) {
            hosts.insert(host);
            ++host_count;
        }
    }
    // A host listed under two platforms would collapse in the set and make its size smaller than
    // the running count.
    EXPECT_EQ(hosts.size(), host_count) << "a host listed under two platforms";
    EXPECT_EQ(apps[2].name, "Zoom");
    EXPECT_EQ(apps[5].name, "GoTo Meeting");
    // Index 14 is the entry whose desktop section marks any focused window as a call.
    ASSERT_TRUE(apps[14].desktop);
    EXPECT_TRUE(apps[14].desktop->always_in_call_when_focused);
    // Entries from index 15 on have neither hosts nor a desktop section.
    for (std::size_t i = 15; i < apps.size(); ++i) {
        EXPECT_TRUE(apps[i].hosts.empty() && !apps[i].desktop) << apps[i].id;
    }
}

TEST(EmbeddedRegistry, EveryPatternCompilesAndMatchesItsOwnExample) {
    // A typo in the document would silently drop a pattern; each one must
    // still detect a typical title.
    const AppRegistry registry;
    // One typical title per registered native client. The app name passed is the same for all, so
    // the match must come from the entry that by_bundle_id finds for the bundle.
    const std::vector<std::pair<std::string, std::string>> native{
        {"com.microsoft.teams2", "Weekly sync | Meeting"},
        {"us.zoom.xos", "Zoom Meeting"},
        {"com.tinyspeck.slackmacgap", "Huddle with Ana"},
        {"com.skype.skype", "Skype - Call with Bo"},
        {"com.logmein.gotomeeting", "GoTo Meeting"},
        {"com.hnc.Discord", "Voice Connected"},
        {"com.cisco.webexmeetingsapp", "Webex Personal Meeting"},
        {"com.bluejeansnet.BlueJeans", "BlueJeans"},
        {"com.ringcentral.glip", "RingCentral Video Meeting"},
        {"com.gather.Gather", "app.gather.town"},
        {"com.loom.desktop", "Loom - Recording"},
        {"co.around.Around", "Around"},
    };
    for (const auto& [bundle, title] : native) {
        const auto* app = registry.by_bundle_id(bundle);
        // by_bundle_id must find an entry first, so an unregistered bundle fails here rather than
        // as a silent non-match.
        ASSERT_NE(app, nullptr) << bundle;
        const auto match = registry.match_window("Native", bundle, title, std::nullopt);
        ASSERT_TRUE(match) << bundle << " / " << title;
        EXPECT_EQ(match->id, app->id);
    }
}

TEST(AppRegistryByBundleId, ComparesAsciiLettersWithoutCase) {
    const AppRegistry registry;
    struct Case {
        std::string bundle_id;
        std::optional<std::string> platform;
    };
    // Only ASCII letters fold. Leading or trailing blanks and prefixes do not match, and Linux
    // application ids and WM_CLASS values resolve to the same platforms as bundle ids.
    const std::vector<Case> cases{
        {"us.zoom.xos", "zoom"},
        {"US.ZOOM.XOS", "zoom"},
        {"us.zoom.xos ", std::nullopt},
        {" us.zoom.xos", std::nullopt},
        {"us.zoom", std::nullopt},
        {"cisco-systems.spark", "webex"},
        {"com.microsoft.teams2", "teams"},
        {"com.apple.facetime", "facetime"},
        {"", std::nullopt},
        // Linux application ids and WM_CLASS values.
        {"zoom", "zoom"},
        {"Zoom", "zoom"},
        {"us.zoom.Zoom", "zoom"},
        {"com.slack.Slack", "slack"},
        {"Slack", "slack"},
        {"discord", "discord"},
        {"com.discordapp.Discord", "discord"},
        {"webex", "webex"},
        {"zoo", std::nullopt},
        {"chromium", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto* app = registry.by_bundle_id(c.bundle_id);
        EXPECT_EQ(app ? std::optional(app->id) : std::nullopt, c.platform)
            << "'" << c.bundle_id << "'";
    }
}

struct WindowCase {
    const char* what;
    std::string app;
    Opt bundle_id;
    std::string title;
    Opt url;
    Opt platform;
};

// After comparing the matched id, looks that id up in registry.apps() and requires the match to
// carry that entry's display name.
void expect_matches(const AppRegistry& registry, const std::vector<WindowCase>& cases) {
    for (const auto& c : cases) {
        const auto match = registry.match_window(c.app, c.bundle_id, c.title, c.url);
        EXPECT_EQ(match ? std::optional(match->id) : std::nullopt, c.platform) << c.what;
        if (match) {
            const auto app = std::ranges::find(registry.apps(), match->id, &AppDefinition::id);
            ASSERT_NE(app, registry.apps().end()) << c.what;
            EXPECT_EQ(match->name, app->name) << c.what;
        }
    }
}

TEST(AppRegistryMatchWindow, NativeApplicationsByTitle) {
    const Opt zoom = "us.zoom.xos";
    const Opt teams = "com.microsoft.teams2";
    // Titles compare without case, and any Unicode space, including a tab, no-break space or em
    // space, separates words, but some space is required. The "call inside a word" case shows a
    // pattern word may match inside a longer word. A bundle id with a blank, a missing bundle id,
    // or an unregistered app that is no browser gives no match, even with a meeting URL.
    expect_matches(
        AppRegistry(),
        {
            {"facetime, any title", "FaceTime", "com.apple.FaceTime", "Settings", {}, "facetime"},
            {"facetime, empty title", "FaceTime", "com.apple.FaceTime", "", {}, "facetime"},
            {"zoom meeting", "zoom.us", zoom, "Zoom  Meeting", {}, "zoom"},
            {"zoom webinar, any case", "zoom.us", zoom, "ZOOM\tWEBINAR", {}, "zoom"},
            {"zoom, no-break space", "zoom.us", zoom, "Zoom\u00a0Meeting", {}, "zoom"},
            {"zoom, em space", "zoom.us", zoom, "Zoom\u2003Meeting", {}, "zoom"},
            {"zoom, no space", "zoom.us", zoom, "ZoomMeeting", {}, std::nullopt},
            {"zoom home", "zoom.us", zoom, "Zoom Workplace", {}, std::nullopt},
            {"zoom bundle in capitals", "zoom.us", "US.ZOOM.XOS", "Zoom Meeting", {}, "zoom"},
            {"zoom bundle with a blank",
             "zoom.us",
             "us.zoom.xos ",
             "Zoom Meeting",
             {},
             std::nullopt},
            {"teams chat", "Microsoft Teams", teams, "Chat | Microsoft Teams", {}, std::nullopt},
            {"teams, call inside a word", "Microsoft Teams", teams, "Recall notes", {}, "teams"},
            {"teams meeting", "Microsoft Teams", teams, "MEETING with Ana", {}, "teams"},
            {"gather: escaped dot", "Gather", "com.gather.Gather", "gatherXtown", {}, std::nullopt},
            {"not registered, not a browser", "Notes", "com.apple.Notes", "Zoom Meeting",
             "https://zoom.us/j/1", std::nullopt},
            {"no bundle id", "zoom.us", {}, "Zoom Meeting", {}, std::nullopt},
        });
}

TEST(AppRegistryMatchWindow, BrowsersByUrl) {
    // Every tab case shares one browser name, bundle id and title, so only the URL decides. The
    // last cases vary the window instead: a browser is recognised by a loose name, and a
    // registered app whose title patterns fail still gets the browser test when its name reads as
    // a browser's.
    const std::string chrome = "Google Chrome";
    const Opt bundle = "com.google.Chrome";
    auto tab = [&](const char* what, std::string url, Opt platform) {
        return WindowCase{what, chrome, bundle, "Tab", std::move(url), std::move(platform)};
    };
    // Hosts match without case, as the whole host or a dot-separated suffix, on any port. Path
    // patterns see only the path, case-sensitively, after dot segments are resolved. Parsing is
    // lenient: backslashes act as slashes, a percent-encoded host is decoded and a non-ASCII
    // sub-domain is accepted. User info, blanks in the host, file URLs, about:blank and
    // scheme-less or empty text give no match.
    expect_matches(
        AppRegistry(),
        {
            tab("meet code", "https://meet.google.com/abc-defg-hij", "google-meet"),
            tab("meet code, query", "https://meet.google.com/abc-defg-hij?authuser=0",
                "google-meet"),
            tab("meet landing", "https://meet.google.com/landing", std::nullopt),
            tab("meet code in capitals: path is case-sensitive",
                "https://meet.google.com/ABC-DEFG-HIJ", std::nullopt),
            tab("host in capitals", "HTTPS://MEET.Google.COM/abc-defg-hij", "google-meet"),
            tab("zoom join", "https://zoom.us/j/123456", "zoom"),
            tab("zoom web client", "https://zoom.us/wc/123/join", "zoom"),
            tab("zoom sub-domain", "https://us02web.zoom.us/j/1?pwd=x", "zoom"),
            tab("zoom with a port", "https://zoom.us:8443/j/1", "zoom"),
            tab("zoom profile", "https://zoom.us/profile", std::nullopt),
            tab("zoom /j without slash", "https://zoom.us/j", std::nullopt),
            tab("zoom /j/ only in the query", "https://zoom.us/signin?next=/j/1", std::nullopt),
            tab("zoom /j/ only in the fragment", "https://zoom.us/#/j/1", std::nullopt),
            tab("suffix without a dot", "https://notzoom.us/j/1", std::nullopt),
            tab("registry host as a prefix", "https://zoom.us.example.com/j/1", std::nullopt),
            tab("zoom in the user info", "https://zoom.us@example.com/j/1", std::nullopt),
            tab("dot segments resolved", "https://zoom.us/x/../j/1", "zoom"),
            tab("backslashes read as slashes", "https:\\\\zoom.us\\j\\1", "zoom"),
            tab("percent-encoded host", "https://zoom%2Eus/j/1", "zoom"),
            tab("international sub-domain", "https://b\u00fccher.zoom.us/j/1", "zoom"),
            tab("blank inside the host", "https://a b.zoom.us/j/1", std::nullopt),
            // A host's pages are meetings only where the path says so.
            tab("slack workspace is no meeting", "https://app.slack.com/client/T1/C2",
                std::nullopt),
            tab("slack huddle", "https://app.slack.com/huddle/T1/C2", "slack"),
            tab("slack call", "https://slack.com/call/abc", "slack"),
            tab("slack elsewhere", "https://slack.com/intl/en", std::nullopt),
            tab("teams free meeting", "https://teams.live.com/meet/9312", "teams"),
            tab("teams free chat is no meeting", "https://teams.live.com/v2/", std::nullopt),
            tab("webex pricing", "https://www.webex.com/pricing", std::nullopt),
            tab("webex home", "https://www.webex.com/", std::nullopt),
            tab("webex personal room", "https://acme.webex.com/meet/jdoe", "webex"),
            tab("webex join link", "https://acme.webex.com/acme/j.php?MTID=m1", "webex"),
            tab("webex web app meeting", "https://web.webex.com/wbxmjs/joinservice/sites/a/meeting",
                "webex"),
            tab("goto app home", "https://app.goto.com/home", std::nullopt),
            tab("goto app meeting", "https://app.goto.com/meeting/123456789", "goto"),
            tab("goto join page", "https://meet.goto.com/123456789", "goto"),
            tab("gotomeeting join", "https://global.gotomeeting.com/join/123456789", "goto"),
            tab("gather landing", "https://gather.town/pricing", std::nullopt),
            tab("gather space", "https://app.gather.town/app/AbC/office", "gather"),
            tab("whereby room", "https://whereby.com/team-standup", "whereby"),
            tab("whereby information", "https://whereby.com/information/pricing", std::nullopt),
            tab("bluejeans meeting", "https://bluejeans.com/123456789", "bluejeans"),
            tab("bluejeans site", "https://www.bluejeans.com/pricing", std::nullopt),
            tab("ringcentral join", "https://v.ringcentral.com/join/123456789", "ringcentral"),
            tab("ringcentral elsewhere", "https://v.ringcentral.com/", std::nullopt),
            tab("skype web is chat", "https://web.skype.com/", std::nullopt),
            tab("around site", "https://around.co/", std::nullopt),
            tab("teams gated host", "https://teams.microsoft.com/l/meetup-join/19%3a", "teams"),
            tab("teams gated host elsewhere", "https://teams.microsoft.com/v2/", std::nullopt),
            tab("youtube is never a meeting", "https://www.youtube.com/watch?v=1", std::nullopt),
            tab("file URL has no host", "file:///Users/a/zoom.us/j/1", std::nullopt),
            tab("about:blank", "about:blank", std::nullopt),
            tab("not a URL", "zoom.us/j/1", std::nullopt),
            tab("empty URL", "", std::nullopt),
            {"browser without URL", chrome, bundle, "Zoom Meeting", std::nullopt, std::nullopt},
            {"browser named loosely (arc)", "Arc", "company.thebrowser.Browser", "Tab",
             "https://meet.google.com/abc-defg-hij", "google-meet"},
            {"non-browser with a meeting URL", "Mail", "com.apple.mail", "Tab",
             "https://meet.google.com/abc-defg-hij", std::nullopt},
            {"registered app falls through to the browser test", "Zoom Edge", "us.zoom.xos", "Home",
             "https://meet.google.com/abc-defg-hij", "google-meet"},
            {"registered app that is no browser", "zoom.us", "us.zoom.xos", "Home",
             "https://meet.google.com/abc-defg-hij", std::nullopt},
        });
}

// On a parse error the failure is recorded and the default registry is returned, so the rest of
// the test still runs and reports.
AppRegistry registry_from(const std::string& document) {
    auto registry = AppRegistry::from_document(document);
    if (!registry) ADD_FAILURE() << registry.error();
    return registry ? *registry : AppRegistry();
}

TEST(AppRegistryFromDocument, BadPatternsAreSkipped) {
    // The first path pattern and the first three title patterns are not accepted (an unbalanced
    // group, a back-reference, a look-behind). Each is skipped without rejecting the document.
    const auto registry = registry_from(R"({"platforms": [
        {"id": "a", "name": "A",
         "hosts": {"a.example": {"pathPattern": "/(j"}, "b.example": {"pathPattern": "/ok/"}},
         "desktop": {"bundleIds": ["com.a"],
                     "titlePatterns": ["(?i)(standup", "(a)\\1", "(?<=x)y", "(?i)standup"]}}]})");
    const Opt browser_url_a = "https://a.example/anything";
    // A host whose pattern was dropped matches any path, while a host with a working pattern stays
    // gated. The title "aa xy" would match the skipped back-reference and look-behind patterns if
    // they had been kept.
    expect_matches(
        registry, {
                      {"bad path pattern opens the host", "Chrome", {}, "", browser_url_a, "a"},
                      {"good path pattern still gates",
                       "Chrome",
                       {},
                       "",
                       "https://b.example/no",
                       std::nullopt},
                      {"good path pattern passes", "Chrome", {}, "", "https://b.example/ok/1", "a"},
                      {"good title pattern after bad ones", "A", "com.a", "Daily STANDUP", {}, "a"},
                      {"bad title patterns match nothing", "A", "com.a", "aa xy", {}, std::nullopt},
                  });
}

TEST(AppRegistryFromDocument, SpaceClassesFollowUnicode) {
    const auto registry = registry_from(R"({"platforms": [
        {"id": "s", "name": "S", "desktop": {"bundleIds": ["s"], "titlePatterns": ["^a\\sb$"]}},
        {"id": "n", "name": "N", "desktop": {"bundleIds": ["n"], "titlePatterns": ["^a\\Sb$"]}},
        {"id": "c", "name": "C", "desktop": {"bundleIds": ["c"], "titlePatterns": ["^a[,\\s]b$"]}},
        {"id": "q", "name": "Q", "desktop": {"bundleIds": ["q"], "titlePatterns": ["^\\Q\\s\\E$"]}},
        {"id": "k", "name": "K", "desktop": {"bundleIds": ["k"], "titlePatterns": ["^[]\\s[:digit:]]+$"]}}]})");
    // \s and \S follow Unicode white space, both alone and inside a bracket class. \Q...\E keeps
    // its content literal, and a ] right after [ is a literal member next to a named class.
    expect_matches(registry, {
                                 {"\\s: no-break space", "S", "s", "a\u00a0b", {}, "s"},
                                 {"\\s: line separator", "S", "s", "a\u2028b", {}, "s"},
                                 {"\\s: vertical tab", "S", "s", "a\vb", {}, "s"},
                                 {"\\s: letter", "S", "s", "axb", {}, std::nullopt},
                                 {"\\S: letter", "N", "n", "axb", {}, "n"},
                                 {"\\S: no-break space", "N", "n", "a\u00a0b", {}, std::nullopt},
                                 {"class with \\s", "C", "c", "a\u3000b", {}, "c"},
                                 {"class with a comma", "C", "c", "a,b", {}, "c"},
                                 {"quoted \\s stays literal", "Q", "q", "\\s", {}, "q"},
                                 {"quoted \\s is no space", "Q", "q", " ", {}, std::nullopt},
                                 {"leading ] and named class", "K", "k", "]1\u00a02", {}, "k"},
                             });
}

TEST(AppRegistryFromDocument, FirstPlatformInRegistryOrderWins) {
    const auto registry = registry_from(R"({"platforms": [
        {"id": "first", "name": "First", "hosts": {"example.com": {"pathPattern": "^/room/"}},
         "desktop": {"bundleIds": ["com.x"], "titlePatterns": ["call"]}},
        {"id": "second", "name": "Second", "hosts": {"sub.example.com": {}},
         "desktop": {"bundleIds": ["COM.X"], "titlePatterns": ["."]}}]})");
    // Both entries list the same bundle id up to case, and the first entry in document order wins.
    EXPECT_EQ(registry.by_bundle_id("com.x")->id, "first");
    // Once an entry is chosen by bundle id, only its own title patterns apply, so the second
    // entry's "." does not match "hello". For URLs, sub.example.com falls under the first entry's
    // example.com as a sub-domain; when that entry's path gate fails, matching goes on to the
    // second entry.
    expect_matches(
        registry,
        {
            {"first platform's patterns only", "X", "com.x", "hello", {}, std::nullopt},
            {"gated first entry, open later entry",
             "Firefox",
             {},
             "",
             "https://sub.example.com/x",
             "second"},
            {"first entry passes", "Firefox", {}, "", "https://sub.example.com/room/1", "first"},
        });
}

TEST(AppRegistryFromDocument, ReadsOnlyWhatItNeedsAndKeepsTheLastDuplicateHost) {
    // Unknown keys, even duplicated ones, are ignored, and a null desktop means none. Of two
    // entries for the same host the last is kept: its null pathPattern leaves the host open, so
    // /any matches despite the earlier /only/ gate.
    const auto registry = registry_from(R"({"$comment": "x", "browsersComment": 1,
        "extra": {"platforms": 5},
        "platforms": [
        {"id": "a", "name": "A", "cloneable": true, "cloneable": "twice", "unknown": [1],
         "desktop": null,
         "hosts": {"a.example": {"pathPattern": "^/only/", "selectors": {"inCall": "x", "inCall": "y"}},
                   "a.example": {"pathPattern": null}}}]})");
    ASSERT_EQ(registry.apps().size(), 1u);
    EXPECT_FALSE(registry.apps()[0].desktop);
    ASSERT_EQ(registry.apps()[0].hosts.size(), 1u);
    expect_matches(registry,
                   {{"last host entry wins", "Chrome", {}, "", "https://a.example/any", "a"}});
}

TEST(AppRegistryFromDocument, InvalidDocumentsAreRejected) {
    struct Case {
        const char* what;
        std::string document;
        std::string error_part;
    };
    // Each error names the failing field or its place in the document, such as platforms[1] or
    // hosts["h"]. Fields that are read are refused when duplicated, unlike the ignored fields
    // above, and a null hosts is refused although a null desktop is accepted.
    const std::vector<Case> cases{
        {"not JSON", "{", "parse error"},
        {"not an object", "[]", "expected an object"},
        {"no platforms", R"({"$comment": "x"})", "missing field `platforms`"},
        {"platforms not an array", R"({"platforms": {}})", "expected an array"},
        {"platforms twice", R"({"platforms": [], "platforms": []})", "duplicate field `platforms`"},
        {"missing id", R"({"platforms": [{"name": "A"}]})", "missing field `id`"},
        {"missing name", R"({"platforms": [{"id": "a"}]})", "missing field `name`"},
        {"id twice", R"({"platforms": [{"id": "a", "name": "A", "id": "b"}]})",
         "duplicate field `id`"},
        {"id not text", R"({"platforms": [{"id": 1, "name": "A"}]})", "platforms[0].id"},
        {"hosts null", R"({"platforms": [{"id": "a", "name": "A", "hosts": null}]})", "hosts"},
        {"host not an object", R"({"platforms": [{"id": "a", "name": "A", "hosts": {"h": 1}}]})",
         "hosts[\"h\"]"},
        {"path pattern not text",
         R"({"platforms": [{"id": "a", "name": "A", "hosts": {"h": {"pathPattern": 1}}}]})",
         "pathPattern"},
        {"pathPattern twice",
         R"({"platforms": [{"id": "a", "name": "A", "hosts": {"h": {"pathPattern": "a", "pathPattern": "b"}}}]})",
         "duplicate field `pathPattern`"},
        {"bundle ids not texts",
         R"({"platforms": [{"id": "a", "name": "A", "desktop": {"bundleIds": [1]}}]})",
         "bundleIds[0]"},
        {"flag not a boolean",
         R"({"platforms": [{"id": "a", "name": "A", "desktop": {"alwaysInCallWhenFocused": "yes"}}]})",
         "alwaysInCallWhenFocused"},
        {"linux ids not texts",
         R"({"platforms": [{"id": "a", "name": "A", "desktop": {"linuxIds": ["a", null]}}]})",
         "linuxIds[1]"},
        {"linux ids twice",
         R"({"platforms": [{"id": "a", "name": "A", "desktop": {"linuxIds": [], "linuxIds": []}}]})",
         "duplicate field `linuxIds`"},
        {"browser ids not an array", R"({"platforms": [], "linuxBrowserIds": "firefox"})",
         "linuxBrowserIds: expected an array"},
        {"browser ids twice", R"({"platforms": [], "linuxBrowserIds": [], "linuxBrowserIds": []})",
         "duplicate field `linuxBrowserIds`"},
        {"title patterns twice",
         R"({"platforms": [{"id": "a", "name": "A", "desktop": {"titlePatterns": [], "titlePatterns": []}}]})",
         "duplicate field `titlePatterns`"},
        {"second platform broken", R"({"platforms": [{"id": "a", "name": "A"}, 3]})",
         "platforms[1]"},
    };
    for (const auto& c : cases) {
        const auto registry = AppRegistry::from_document(c.document);
        ASSERT_FALSE(registry) << c.what;
        // Only a substring of the message is required, so the wording around the field path can
        // change.
        EXPECT_NE(registry.error().find(c.error_part), std::string::npos)
            << c.what << ": " << registry.error();
    }
}

TEST(AppRegistryMatchWindow, LinuxClientsAndBrowsersByTheirIds) {
    // On Linux the application id is a WM_CLASS value or a desktop/Flatpak id,
    // and a browser's name need not say what it is.
    expect_matches(AppRegistry(),
                   {
                       {"zoom client by WM_CLASS", "zoom", "zoom", "Zoom Meeting", {}, "zoom"},
                       {"zoom flatpak", "Zoom", "us.zoom.Zoom", "Zoom Webinar", {}, "zoom"},
                       {"zoom home window", "zoom", "zoom", "Zoom Workplace", {}, std::nullopt},
                       {"slack huddle", "Slack", "com.slack.Slack", "Huddle: #eng", {}, "slack"},
                       {"discord voice", "discord", "discord", "Voice Connected", {}, "discord"},
                       {"firefox-esr on meet", "Navigator", "firefox-esr", "Meet",
                        "https://meet.google.com/abc-defg-hij", "google-meet"},
                       {"flatpak chromium on zoom", "Web", "org.chromium.Chromium", "Zoom",
                        "https://zoom.us/j/123", "zoom"},
                       {"edge by id", "Work", "microsoft-edge", "Teams",
                        "https://teams.microsoft.com/l/meetup-join/1", "teams"},
                       {"browser id, no meeting", "Web", "com.google.Chrome", "Mail",
                        "https://mail.example.com/", std::nullopt},
                       {"unknown id, browser-less name", "Web", "org.example.Reader", "Meet",
                        "https://meet.google.com/abc-defg-hij", std::nullopt},
                   });
    const AppRegistry registry;
    // Browser ids, Flatpak ids included, are recognised without ASCII case, and a missing id is
    // never a browser.
    for (const std::string id :
         {"firefox", "firefox-esr", "org.mozilla.firefox", "chromium", "google-chrome",
          "brave-browser", "microsoft-edge", "vivaldi", "opera", "org.chromium.Chromium",
          "com.google.Chrome", "com.brave.Browser", "com.microsoft.Edge", "com.vivaldi.Vivaldi",
          "com.opera.Opera", "CHROMIUM"}) {
        EXPECT_TRUE(registry.is_browser("App", id)) << id;
    }
    EXPECT_FALSE(registry.is_browser("App", "zoom"));
    EXPECT_FALSE(registry.is_browser("App", std::nullopt));
}

TEST(IsBrowserApp, LowercasedNameContainsATableWord) {
    // is_browser_app lowercases the name with full Unicode case mapping and looks for table words
    // as substrings, so unrelated names can match. The space in a two-word entry matters,
    // full-width letters are not folded to ASCII, and bytes that are not valid UTF-8 are replaced
    // before the search instead of making it fail.
    const std::vector<std::pair<std::string, bool>> cases{
        {"Google Chrome", true},
        {"Safari", true},
        {"FIREFOX", true},
        {"Microsoft Edge", true},
        {"Arc", true},
        {"Archive Utility", true},  // loose on purpose: contains "arc"
        {"Stackfield", true},
        {"Tor Browser", true},
        {"TorBrowser", false},
        {"Zoom", false},
        {"", false},
        {"Stac\u212a", true},                             // KELVIN SIGN lowercases to "k"
        {"\uff23\uff28\uff32\uff2f\uff2d\uff25", false},  // full-width letters stay full-width
        {"Chrome\xff", true},                             // invalid UTF-8 is replaced, not refused
    };
    for (const auto& [name, browser] : cases) EXPECT_EQ(is_browser_app(name), browser) << name;
}

}  // namespace
}  // namespace quinsely::detector
