// The meeting-platform registry compiled into the agent. The web application
// ships the same document (same platform ids and display names); edit both
// together. Patterns stay within what both regex engines accept: no
// look-around, no back-references, "(?i)" only at the start.
#include "detector/apps.hpp"

namespace quinsely::detector {

// Returns the registry as JSON text and parses nothing, so a syntax slip in the literal shows up
// only where the text is read. The raw literal keeps backslashes as written, so "\\s" is JSON's
// escape for one backslash and reaches the regex as \s: "(?i)zoom\\s+(meeting|webinar)" accepts
// "Zoom  Meeting". Anchoring decides how much of a path must fit. Meet's
// "^/[a-z]{3}-[a-z]{4}-[a-z]{3}" has no "$", so it accepts "/abc-defg-hij" with anything after it.
// Whereby's, anchored at both ends, accepts "/team-room" and "/team-room/" but not "/team-room/x"
// or "/-room".
std::string_view embedded_registry_document() {
    // Each platform entry has an id, a display name and cloneable. Its optional hosts object maps
    // a host name to a pathPattern for the URL path, and its optional desktop block lists bundle
    // ids, Linux ids, title patterns and alwaysInCallWhenFocused. Path patterns carry no (?i), so
    // they are case-sensitive. Those without "^" may match anywhere in the path, so
    // "/l/meetup-join" also matches "/l/meetup-join/abc". Webex's pattern is an alternation, so
    // "/site/j.php" matches through its second branch. Skype, Around and FaceTime give no hosts,
    // and the last five entries give neither hosts nor desktop data.
    static constexpr std::string_view kDocument = R"json({
  "$comment": "Meeting platforms known to the Quinsely web application and desktop agent. Keep ids and names in step with the web application. Patterns: no look-around, no back-references, (?i) only at the start.",
  "browsersComment": "Browsers are recognised by application name in the desktop agent, and on Linux also by the application ids and WM_CLASS values in linuxBrowserIds. A browser tab is a meeting when its URL host is one of a platform's hosts (or a sub-domain of one) and, for hosts with a pathPattern, the URL path matches it.",
  "linuxBrowserIds": [
    "firefox", "firefox-esr", "org.mozilla.firefox", "navigator",
    "chromium", "chromium-browser", "org.chromium.Chromium",
    "google-chrome", "com.google.Chrome",
    "brave-browser", "com.brave.Browser",
    "microsoft-edge", "com.microsoft.Edge",
    "vivaldi", "vivaldi-stable", "com.vivaldi.Vivaldi",
    "opera", "com.opera.Opera"
  ],
  "platforms": [
    {
      "id": "google-meet",
      "name": "Google Meet",
      "hosts": {
        "meet.google.com": { "pathPattern": "^/[a-z]{3}-[a-z]{4}-[a-z]{3}" }
      },
      "cloneable": false
    },
    {
      "id": "teams",
      "name": "Microsoft Teams",
      "hosts": {
        "teams.live.com": { "pathPattern": "^/meet/" },
        "teams.microsoft.com": { "pathPattern": "/l/meetup-join" }
      },
      "desktop": {
        "bundleIds": ["com.microsoft.teams", "com.microsoft.teams2"],
        "titlePatterns": ["(?i)meeting|call"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": false
    },
    {
      "id": "zoom",
      "name": "Zoom",
      "hosts": {
        "zoom.us": { "pathPattern": "/(j|wc)/" }
      },
      "desktop": {
        "bundleIds": ["us.zoom.xos"],
        "linuxIds": ["zoom", "us.zoom.Zoom"],
        "titlePatterns": ["(?i)zoom\\s+(meeting|webinar)"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": false
    },
    {
      "id": "slack",
      "name": "Slack",
      "hosts": {
        "slack.com": { "pathPattern": "/call/" },
        "app.slack.com": { "pathPattern": "^/huddle/" }
      },
      "desktop": {
        "bundleIds": ["com.tinyspeck.slackmacgap"],
        "linuxIds": ["slack", "com.slack.Slack"],
        "titlePatterns": ["(?i)huddle|slack\\s+call"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": false
    },
    {
      "id": "skype",
      "name": "Skype",
      "desktop": {
        "bundleIds": ["com.skype.skype"],
        "titlePatterns": ["(?i)skype.*call"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": false
    },
    {
      "id": "goto",
      "name": "GoTo Meeting",
      "hosts": {
        "app.goto.com": { "pathPattern": "^/meeting/" },
        "meet.goto.com": { "pathPattern": "^/[^/]+" },
        "global.gotomeeting.com": { "pathPattern": "^/(join|meeting)/" }
      },
      "desktop": {
        "bundleIds": ["com.logmein.gotomeeting"],
        "titlePatterns": ["(?i)gotomeeting|goto\\s+meeting"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": false
    },
    {
      "id": "discord",
      "name": "Discord",
      "hosts": {
        "discord.com": { "pathPattern": "/channels" }
      },
      "desktop": {
        "bundleIds": ["com.hnc.Discord"],
        "linuxIds": ["discord", "com.discordapp.Discord"],
        "titlePatterns": ["(?i)voice\\s+connected|stage\\s+channel"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": false
    },
    {
      "id": "webex",
      "name": "Webex",
      "hosts": {
        "webex.com": { "pathPattern": "^/(meet|join|wbxmjs|webappng)/|^/[^/]+/j\\.php" }
      },
      "desktop": {
        "bundleIds": ["com.cisco.webexmeetingsapp", "Cisco-Systems.Spark"],
        "linuxIds": ["webex"],
        "titlePatterns": ["(?i)webex.*meeting"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": false
    },
    {
      "id": "whereby",
      "name": "Whereby",
      "hosts": {
        "whereby.com": { "pathPattern": "^/[a-z0-9][a-z0-9-]*/?$" }
      },
      "cloneable": false
    },
    {
      "id": "bluejeans",
      "name": "BlueJeans",
      "hosts": {
        "bluejeans.com": { "pathPattern": "^/[0-9]+" }
      },
      "desktop": {
        "bundleIds": ["com.bluejeansnet.BlueJeans"],
        "titlePatterns": ["(?i)bluejeans"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": false
    },
    {
      "id": "ringcentral",
      "name": "RingCentral",
      "hosts": {
        "v.ringcentral.com": { "pathPattern": "^/(join|conf)/" }
      },
      "desktop": {
        "bundleIds": ["com.ringcentral.glip"],
        "linuxIds": ["ringcentral"],
        "titlePatterns": ["(?i)ringcentral.*meeting"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": false
    },
    {
      "id": "gather",
      "name": "Gather",
      "hosts": {
        "app.gather.town": { "pathPattern": "^/app/" }
      },
      "desktop": {
        "bundleIds": ["com.gather.Gather"],
        "titlePatterns": ["(?i)gather\\.town"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": false
    },
    {
      "id": "loom",
      "name": "Loom",
      "hosts": {
        "loom.com": { "pathPattern": "/(share|meeting)/" }
      },
      "desktop": {
        "bundleIds": ["com.loom.desktop"],
        "titlePatterns": ["(?i)loom.*recording"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": true
    },
    {
      "id": "around",
      "name": "Around",
      "desktop": {
        "bundleIds": ["co.around.Around"],
        "titlePatterns": ["(?i)around"],
        "alwaysInCallWhenFocused": false
      },
      "cloneable": false
    },
    {
      "id": "facetime",
      "name": "FaceTime",
      "desktop": {
        "bundleIds": ["com.apple.FaceTime"],
        "titlePatterns": ["(?i)facetime"],
        "alwaysInCallWhenFocused": true
      },
      "cloneable": false
    },
    { "id": "youtube", "name": "YouTube", "cloneable": true },
    { "id": "linkedIn", "name": "LinkedIn", "cloneable": false },
    { "id": "local", "name": "Local", "cloneable": false },
    { "id": "url", "name": "URL", "cloneable": false },
    { "id": "capture", "name": "Capture", "cloneable": false }
  ]
}
)json";
    // The view points at a string literal with static storage, so it stays valid for the whole
    // program and callers can keep it without copying.
    return kDocument;
}

}  // namespace quinsely::detector
