// The agent's executable on a private desktop: deep links from a second start,
// a second start bringing the hidden window back, the close button, the tray
// (XEmbed icon or StatusNotifierItem) and its "Quit".
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "config/app_config.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell_gtk/harness.hpp"
#include "shell_gtk/stand_in_watcher.hpp"
#include "support/page_server.hpp"
#include "support/private_desktop.hpp"

namespace quinsely::shell::gtk::testing {
namespace {

using quinsely::testing::agent_executable;
using quinsely::testing::ChildProcess;
using quinsely::testing::Env;
using quinsely::testing::kDesktopPollPace;
using quinsely::testing::PageServer;
using quinsely::testing::PrivateDesktop;
using quinsely::testing::run_process;
using quinsely::testing::XWindow;
using namespace std::chrono_literals;
using quinsely::shell::Image;

// The agent's page: reports "loaded" once it listens, and every "auth-token".
constexpr const char* kAgentPage = R"(<!doctype html><title>agent</title><script>
  const q = window.__QUINSELY__;
  q.listen("auth-token", (event) =>
    fetch("/report/auth-token", { method: "POST", body: JSON.stringify(event.payload) }));
  fetch("/report/loaded", { method: "POST", body: typeof q });
</script>)";

// Runs the built agent executable on a PrivateDesktop, loads its page from a local PageServer, and
// checks through the desktop's windows and bus what a user would see. The page posts "loaded" and
// each "auth-token" payload to the server, so each test starts the agent, waits for the load
// report and then reads later reports to learn what reached the page. Helpers poll for the main
// window titled "Quinsely" and for the agent's small windows, which are taken as the XEmbed icon
// or the tray menu. Every test ends the agent, by SIGTERM or by its tray "Quit", and expects exit
// status 0.
class AgentDesktop : public ::testing::Test {
  protected:
    // Every test serves the same page, so it is registered before any agent starts.
    void SetUp() override { server_.page("/agent.html", kAgentPage); }

    // Starts the agent on the page and waits until the page is up.
    std::unique_ptr<ChildProcess> start_agent() {
        // The agent is started with no arguments, with the desktop's environment and with
        // QUINSELY_URL pointing at the served page.
        auto agent = std::make_unique<ChildProcess>(agent_executable(), std::vector<std::string>{},
                                                    agent_env());
        // The page posts `typeof` the bridge object, so "object" means the bridge was injected;
        // anything else, or no report in time, fails here.
        auto loaded = server_.wait_report("loaded", 40s);
        // EXPECT rather than ASSERT, so the child is still returned and owned by the caller even
        // when loading fails.
        EXPECT_EQ(loaded, "object") << "the agent's page did not load with the bridge";
        return agent;
    }
    Env agent_env() const {
        return desktop_.env({{"QUINSELY_URL", server_.origin() + "/agent.html"}});
    }

    // The title pattern is anchored, so only a window titled exactly "Quinsely" counts.
    bool main_window_visible() const { return !desktop_.visible_windows("^Quinsely$").empty(); }

    // The agent's icon in the XEmbed tray (its small window inside the tray).
    std::optional<XWindow> xembed_icon() const {
        // Windows of the agent's class are scanned in the desktop's order, and the first small one
        // is returned.
        for (const auto& window : desktop_.visible_windows("^quinsely-desktop$")) {
            // At most 64 by 64 is treated as the icon; a window only one pixel wide is skipped.
            if (window.width <= 64 && window.height <= 64 && window.width > 1) return window;
        }
        return std::nullopt;
    }

    // Waits for the main window, closes it (which hides it) and returns its id.
    std::string hide_main_window(ChildProcess& agent) {
        std::vector<XWindow> windows;
        // The lambda stores each poll's result, so `windows` keeps the list from the poll that
        // found the window.
        EXPECT_TRUE(
            wait_until([&] { return !(windows = desktop_.visible_windows("^Quinsely$")).empty(); },
                       10s, kDesktopPollPace));
        // An empty id tells the caller no window appeared; callers assert on it.
        if (windows.empty()) return {};
        EXPECT_TRUE(desktop_.request_close(windows.front().id));
        EXPECT_TRUE(wait_until([&] { return !main_window_visible(); }, 10s, kDesktopPollPace));
        // Closing must only hide the window, so the process is still expected to run.
        EXPECT_TRUE(agent.running());
        return windows.front().id;
    }
    // The main window is back on screen with the keyboard focus.
    void expect_main_window_back(const std::string& id) {
        EXPECT_TRUE(wait_until([&] { return main_window_visible(); }, 10s, kDesktopPollPace));
        // Focus is checked by comparing window ids, so the same window must come back rather than
        // a new one.
        EXPECT_TRUE(
            wait_until([&] { return desktop_.focused_window() == id; }, 10s, kDesktopPollPace))
            << "focused: " << desktop_.focused_window() << ", main window: " << id;
    }

    PageServer server_;
    PrivateDesktop desktop_;
};

TEST_F(AgentDesktop, SecondStartHandsTheDeepLinkToTheRunningAgent) {
    auto agent = start_agent();
    ASSERT_TRUE(agent->running());

    // "%20" in the token is expected to reach the page decoded as a space.
    auto second =
        run_process(agent_executable(), {"quinsely://auth?token=a%20b"}, agent_env(), 15s);
    // The second process is expected to hand the link over and exit 0 while the first keeps
    // running.
    EXPECT_EQ(second.exit_status, 0) << second.err;

    // The report body is JSON.stringify of the payload, hence the quotes around the token.
    EXPECT_EQ(server_.wait_report("auth-token", 10s), "\"a b\"");
    EXPECT_TRUE(agent->running());
    agent->send(SIGTERM);
    EXPECT_EQ(agent->wait(15s).exit_status, 0);
}

TEST_F(AgentDesktop, SecondStartWithoutLinksBringsTheHiddenWindowBack) {
    auto agent = start_agent();
    const auto id = hide_main_window(*agent);
    ASSERT_FALSE(id.empty());

    // As a launcher starts it: no arguments.
    auto second = run_process(agent_executable(), {}, agent_env(), 15s);
    // With no link, the second start only asks the running agent to show its window.
    EXPECT_EQ(second.exit_status, 0) << second.err;
    expect_main_window_back(id);

    // Still the one agent, with its deep links working.
    EXPECT_TRUE(agent->running());
    // A later link proves the first agent still owns the single-instance role after the show
    // request.
    auto linked =
        run_process(agent_executable(), {"quinsely://auth?token=again"}, agent_env(), 15s);
    EXPECT_EQ(linked.exit_status, 0) << linked.err;
    EXPECT_EQ(server_.wait_report("auth-token", 10s), "\"again\"");
    agent->send(SIGTERM);
    EXPECT_EQ(agent->wait(15s).exit_status, 0);
}

TEST_F(AgentDesktop, LinksOpenedThroughTheDesktopReachTheAgent) {
    // The desktop file as packaged, pointed at the built executable and made
    // the handler of quinsely links in this desktop's folders.
    std::ifstream packaged(std::string(QUINSELY_SOURCE_DIR) +
                           "/packaging/com.quinsely.desktop.desktop");
    // The whole file is read into one string so its lines can be checked and patched as text.
    std::string entry((std::istreambuf_iterator<char>(packaged)), std::istreambuf_iterator<char>());
    ASSERT_NE(entry.find("MimeType=x-scheme-handler/quinsely;"), std::string::npos);
    const auto exec = entry.find("Exec=quinsely-desktop");
    ASSERT_NE(exec, std::string::npos);
    // 21 is the length of "Exec=quinsely-desktop" (5 + 16), so only the program name is replaced
    // and any arguments after it stay.
    entry.replace(exec, 21, "Exec=" + agent_executable().string());
    // The entry and mimeapps.list go under the desktop's data and config folders, where gio looks
    // them up for this environment.
    const auto applications = desktop_.root() / "data" / "applications";
    std::filesystem::create_directories(applications);
    std::ofstream(applications / "com.quinsely.desktop.desktop") << entry;
    std::filesystem::create_directories(desktop_.root() / "config");
    std::ofstream(desktop_.root() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/quinsely=com.quinsely.desktop.desktop\n";

    auto agent = start_agent();
    // gio resolves the scheme through mimeapps.list and starts the patched Exec with the link; the
    // extra path and the "x" parameter must not hide the token.
    auto opened = run_process("/usr/bin/gio", {"open", "quinsely://auth/path?x=1&token=t%2Bk+2"},
                              agent_env(), 15s);
    EXPECT_EQ(opened.exit_status, 0) << opened.err;
    // "%2B" decodes to "+" and "+" to a space, so "t%2Bk+2" becomes "t+k 2".
    EXPECT_EQ(server_.wait_report("auth-token", 15s), "\"t+k 2\"");
    agent->send(SIGTERM);
    EXPECT_EQ(agent->wait(15s).exit_status, 0);
}

TEST_F(AgentDesktop, CloseHidesTrayClickShowsAndQuitEndsTheAgent) {
    desktop_.start_tray();
    auto agent = start_agent();

    // The close button hides the window; the agent stays.
    std::vector<XWindow> windows;
    ASSERT_TRUE(
        wait_until([&] { return !(windows = desktop_.visible_windows("^Quinsely$")).empty(); }, 10s,
                   kDesktopPollPace));
    // Unlike hide_main_window, this test asserts each step, since the tray steps below depend on
    // the window being hidden.
    ASSERT_TRUE(desktop_.request_close(windows.front().id));
    EXPECT_TRUE(wait_until([&] { return !main_window_visible(); }, 10s, kDesktopPollPace));
    // The pause gives a delayed exit after the close time to show before the running check.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(agent->running());

    // The tray icon (the agent's small window inside the tray): a left click
    // shows the window again.
    std::optional<XWindow> tray_icon;
    ASSERT_TRUE(
        wait_until([&] { return (tray_icon = xembed_icon()).has_value(); }, 15s, kDesktopPollPace))
        << "the tray icon did not appear";
    // The centre is relative to the icon window, which is how "mousemove --window" places the
    // pointer.
    const auto centre_x = std::to_string(tray_icon->width / 2);
    const auto centre_y = std::to_string(tray_icon->height / 2);
    ASSERT_TRUE(desktop_.xdotool({"mousemove", "--window", tray_icon->id, centre_x, centre_y}));
    ASSERT_TRUE(desktop_.xdotool({"click", "1"}));
    EXPECT_TRUE(wait_until([&] { return main_window_visible(); }, 10s, kDesktopPollPace));

    // A right click opens the tray's menu; its one item, "Quit", ends the
    // agent with status 0.
    ASSERT_TRUE(desktop_.xdotool({"mousemove", "--window", tray_icon->id, centre_x, centre_y}));
    ASSERT_TRUE(desktop_.xdotool({"click", "3"}));
    std::optional<XWindow> menu;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& window : desktop_.visible_windows("^quinsely-desktop$")) {
                // A window taller than the icon but under 400 pixels is taken as the menu; when
                // several match, the last one wins.
                if (window.height > tray_icon->height && window.height < 400) menu = window;
            }
            return menu.has_value();
        },
        10s, kDesktopPollPace))
        << "the tray menu did not open";
    // The menu's x and y are absolute, so the pointer goes to the centre of the menu, where its
    // one item is.
    ASSERT_TRUE(desktop_.xdotool({"mousemove", std::to_string(menu->x + menu->width / 2),
                                  std::to_string(menu->y + menu->height / 2)}));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(desktop_.xdotool({"click", "1"}));
    auto ended = agent->wait(15s);
    // Signal 0 means the agent exited by itself rather than being killed.
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exit_status, 0) << ended.err;
}

// Deleter so a Variant releases its GVariant reference when it goes out of scope.
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// "&s" borrows the string inside the dictionary; it is copied into the returned std::string before
// the dictionary can go. An absent key or a value of another type gives "(missing)".
std::string text_of(GVariant* dict, const char* key, const char* format = "&s") {
    const char* text = nullptr;
    return g_variant_lookup(dict, key, format, &text) ? text : "(missing)";
}

// The item's pixels as the tray icon's own RGBA, each pixel as A, R, G, B.
std::vector<std::uint8_t> argb_of(const Image& image) {
    std::vector<std::uint8_t> argb;
    // `i + 3 < size` stops before a trailing partial pixel. Example: RGBA {10, 20, 30, 40} becomes
    // {40, 10, 20, 30}.
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        argb.insert(argb.end(),
                    {image.rgba[i + 3], image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]});
    }
    return argb;
}

TEST_F(AgentDesktop, StatusNotifierItemShowsActivatesAndQuits) {
    // The watcher runs on the desktop's session bus before the agent starts, so the agent finds it
    // at startup.
    StandInWatcher watcher(desktop_.bus_address());
    auto agent = start_agent();

    std::vector<ItemRegistration> registered;
    ASSERT_TRUE(wait_until([&] { return !(registered = watcher.registrations()).empty(); }, 15s,
                           kDesktopPollPace))
        << "the agent did not register its tray with the watcher";
    // The registering sender is the agent's bus name, and all later calls go to that name.
    const std::string item = registered.front().sender;
    // The agent is expected to register with its own bus name as the service argument.
    EXPECT_EQ(registered.front().argument, item);

    // Its properties.
    std::string error;
    // GetAll answers with a tuple holding one a{sv}, so the dictionary is child 0.
    Variant all(watcher.call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                             "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"), &error));
    ASSERT_TRUE(all) << error;
    Variant properties(g_variant_get_child_value(all.get(), 0));
    EXPECT_EQ(text_of(properties.get(), "Id"), "com.quinsely.desktop");
    EXPECT_EQ(text_of(properties.get(), "Category"), "ApplicationStatus");
    EXPECT_EQ(text_of(properties.get(), "Status"), "Active");
    EXPECT_EQ(text_of(properties.get(), "Title"), "Quinsely");
    // Menu is an object path, hence the "&o" format.
    const std::string menu_path = text_of(properties.get(), "Menu", "&o");
    EXPECT_EQ(menu_path, "/MenuBar");
    // It starts as TRUE, so a lookup that writes nothing still fails EXPECT_FALSE.
    gboolean is_menu = TRUE;
    EXPECT_TRUE(g_variant_lookup(properties.get(), "ItemIsMenu", "b", &is_menu));
    EXPECT_FALSE(is_menu);

    // The icon in every size offered, the tray's own image among them.
    const auto icon = config::load_app_config().default_window_icon;
    ASSERT_TRUE(icon);
    Variant pixmaps(
        g_variant_lookup_value(properties.get(), "IconPixmap", G_VARIANT_TYPE("a(iiay)")));
    ASSERT_TRUE(pixmaps);
    ASSERT_GT(g_variant_n_children(pixmaps.get()), 0u);
    bool found_icon = false;
    // Each entry is (width, height, bytes); any size may be offered, but one must match the app's
    // icon exactly.
    for (gsize i = 0; i < g_variant_n_children(pixmaps.get()); ++i) {
        Variant pixmap(g_variant_get_child_value(pixmaps.get(), i));
        gint32 width = 0, height = 0;
        g_variant_get_child(pixmap.get(), 0, "i", &width);
        g_variant_get_child(pixmap.get(), 1, "i", &height);
        Variant bytes(g_variant_get_child_value(pixmap.get(), 2));
        gsize size = 0;
        const auto* data =
            static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes.get(), &size, 1));
        // Four bytes per pixel, for example 16 × 16 gives 1024 bytes.
        ASSERT_EQ(size, std::size_t(width) * height * 4) << width << "x" << height;
        if (std::uint32_t(width) == icon->width && std::uint32_t(height) == icon->height) {
            found_icon = true;
            EXPECT_TRUE(std::vector<std::uint8_t>(data, data + size) == argb_of(*icon))
                << "the pixels are not the icon's in ARGB order";
        }
    }
    EXPECT_TRUE(found_icon);

    // Activate (the host's left click) brings the hidden window back.
    const auto id = hide_main_window(*agent);
    ASSERT_FALSE(id.empty());
    // Activate takes the click position; (0, 0) is passed.
    Variant activated(watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                   "Activate", g_variant_new("(ii)", 0, 0), &error));
    ASSERT_TRUE(activated) << error;
    expect_main_window_back(id);

    // The menu: one item, "Quit", whose click ends the agent with status 0.
    Variant layout(watcher.call(item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                &error));
    ASSERT_TRUE(layout) << error;
    Variant root(g_variant_get_child_value(layout.get(), 1));
    Variant children(g_variant_get_child_value(root.get(), 2));
    std::vector<std::string> labels;
    gint32 quit_id = -1;
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        Variant boxed(g_variant_get_child_value(children.get(), i));
        // Each child in the av array is boxed in a variant and unwrapped to (ia{sv}av).
        Variant child(g_variant_get_variant(boxed.get()));
        gint32 child_id = 0;
        g_variant_get_child(child.get(), 0, "i", &child_id);
        Variant child_properties(g_variant_get_child_value(child.get(), 1));
        labels.push_back(text_of(child_properties.get(), "label"));
        if (labels.back() == "Quit") quit_id = child_id;
    }
    EXPECT_EQ(labels, std::vector<std::string>{"Quit"});
    ASSERT_GE(quit_id, 0);
    // The agent may end before it answers: its end is what counts.
    Variant(watcher.call(item, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u)));
    auto ended = agent->wait(15s);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exit_status, 0) << ended.err;
}

TEST_F(AgentDesktop, TheTrayMovesToAWatcherThatAppearsAndBackWhenItLeaves) {
    desktop_.start_tray();
    auto agent = start_agent();
    ASSERT_TRUE(wait_until([&] { return xembed_icon().has_value(); }, 15s, kDesktopPollPace))
        << "without a watcher the XEmbed icon shows";

    {
        StandInWatcher watcher(desktop_.bus_address());
        EXPECT_TRUE(
            wait_until([&] { return !watcher.registrations().empty(); }, 15s, kDesktopPollPace))
            << "the agent did not register with the watcher that appeared";
        // Once the item is registered, the XEmbed icon is expected to go.
        EXPECT_TRUE(wait_until([&] { return !xembed_icon().has_value(); }, 15s, kDesktopPollPace))
            << "the XEmbed icon stays beside the registered item";
    }
    EXPECT_TRUE(wait_until([&] { return xembed_icon().has_value(); }, 15s, kDesktopPollPace))
        << "the XEmbed icon did not come back when the watcher left";
    EXPECT_TRUE(agent->running());
    agent->send(SIGTERM);
    EXPECT_EQ(agent->wait(15s).exit_status, 0);
}

}  // namespace
}  // namespace quinsely::shell::gtk::testing
