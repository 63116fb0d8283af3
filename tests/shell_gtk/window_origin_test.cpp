// The main window keeps its app: a page's script cannot take the window to
// another origin or to a link scheme it cannot show, and an app that cannot
// be reached gets the window's own page, then the app once it answers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "logging/install.hpp"
#include "shell/extension.hpp"
#include "shell_gtk/harness.hpp"
#include "support/loopback_listener.hpp"
#include "support/page_server.hpp"
#include "support/private_desktop.hpp"
#include "support/process.hpp"

namespace quinsely::shell::gtk::testing {
namespace {

using namespace std::chrono_literals;

// The title and address the main window's view shows (read on the main thread).
struct Shown {
    std::string title;
    std::string uri;
};

// Posts a closure to the main thread that scans the toplevels for application windows whose child
// is a WebKit view, keeping the title and URI of the last one found. The promise sits in a
// shared_ptr, so the closure can still set it after this function has stopped waiting.
Shown shown(const AppHandle& app) {
    auto done = std::make_shared<std::promise<Shown>>();
    auto answer = done->get_future();
    app.run_on_main([done] {
        Shown out;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            if (!GTK_IS_APPLICATION_WINDOW(item->data)) continue;
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
            if (!WEBKIT_IS_WEB_VIEW(child)) continue;
            auto* view = WEBKIT_WEB_VIEW(child);
            if (const char* title = webkit_web_view_get_title(view)) out.title = title;
            if (const char* uri = webkit_web_view_get_uri(view)) out.uri = uri;
        }
        g_list_free(toplevels);
        done->set_value(out);
    });
    // After 10 s without an answer, an empty Shown is returned.
    return answer.wait_for(10s) == std::future_status::ready ? answer.get() : Shown{};
}

// The page tries its own link scheme at 100 ms and another origin at 600 ms, then reports its
// address at 3 s. Both reports must name index.html, and the other page must never load.
TEST(WindowOrigin, ScriptsCannotTakeTheWindowElsewhere) {
    PrivateDirs dirs;
    quinsely::testing::PageServer server;
    // The same server under the host name "localhost" is a different origin from 127.0.0.1.
    const std::string away = server.origin("localhost") + "/away.html";
    // Tries its own link scheme, then another origin; reports whether it is
    // still the document that tried.
    server.page("/index.html", R"(<!doctype html><title>app</title><script>
      const report = (name, body) => fetch("/report/" + name, { method: "POST", body });
      report("loaded", location.href);
      setTimeout(() => { location.href = "quinsely://auth?token=from-a-script"; }, 100);
      setTimeout(() => { location.href = ")" +
                                   away + R"("; }, 600);
      setTimeout(() => report("still-here", location.href), 3000);
    </script>)");
    server.page("/away.html", R"(<!doctype html><title>away</title><script>
      fetch("/report/away", { method: "POST", body: location.href });
    </script>)");

    std::vector<std::string> links;
    Builder builder;
    builder.setup([&](AppHandle& app) -> Result<void> {
        if (auto made = app.create_window(main_window(server.origin() + "/index.html")); !made) {
            return std::unexpected(made.error());
        }
        return {};
    });
    std::optional<std::string> loaded, still_here;
    Shown last;
    auto outcome = run_app(
        std::move(builder), test_config(unique_identifier("origin")),
        [&](AppHandle app) {
            // "still-here" is posted 3 s after load, after both navigation attempts, so index.html
            // in it shows that the same document survived both.
            loaded = server.wait_report("loaded", 30s);
            still_here = server.wait_report("still-here", 30s);
            last = shown(app);
            app.exit(0);
        },
        90s);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(loaded, server.origin() + "/index.html");
    EXPECT_EQ(still_here, server.origin() + "/index.html");
    // The short wait is enough, because the "still-here" report already came after both attempts.
    EXPECT_EQ(server.wait_report("away", 100ms), std::nullopt);
    EXPECT_EQ(last.title, "app");
}

// Where the main window's view begins on the screen (read on the main thread).
std::optional<std::pair<int, int>> view_on_screen(const AppHandle& app) {
    // Same main-thread pattern as `shown`. The position is the toplevel's GdkWindow origin on the
    // screen plus the view's offset inside the toplevel: an origin of (100, 50) and an offset of
    // (0, 37) give (100, 87). Windows whose view is not yet mapped are skipped, so the answer is
    // nullopt until the view is on screen.
    auto done = std::make_shared<std::promise<std::optional<std::pair<int, int>>>>();
    auto answer = done->get_future();
    app.run_on_main([done] {
        std::optional<std::pair<int, int>> out;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            if (!GTK_IS_APPLICATION_WINDOW(item->data)) continue;
            GtkWidget* toplevel = GTK_WIDGET(item->data);
            GtkWidget* view = gtk_bin_get_child(GTK_BIN(toplevel));
            GdkWindow* window = gtk_widget_get_window(toplevel);
            int x = 0, y = 0, dx = 0, dy = 0;
            if (!view || !window || !gtk_widget_get_mapped(view)) continue;
            gdk_window_get_origin(window, &x, &y);
            gtk_widget_translate_coordinates(view, toplevel, 0, 0, &dx, &dy);
            out = std::pair{x + dx, y + dy};
        }
        g_list_free(toplevels);
        done->set_value(out);
    });
    return answer.wait_for(10s) == std::future_status::ready ? answer.get() : std::nullopt;
}

// "--sync" makes xdotool wait until the pointer has moved before clicking button 1. The result is
// true only when xdotool exits with status 0.
bool click_at(int x, int y) {
    return quinsely::testing::run_process(
               "/usr/bin/xdotool",
               {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"})
               .exit_status == 0;
}

// Both links point to the agent's scheme; only the click in the app's own top frame may reach the
// deep-link listener.
TEST(WindowOrigin, OnlyAClickInTheAppsOwnTopFrameHandsTheAgentALink) {
    // Clicks land where the screen shows them: on an X server of its own no
    // other test's window can lie over the page.
    quinsely::testing::PrivateDesktop desktop;
    // Pointing DISPLAY at the private X server makes the shell's window open there.
    setenv("DISPLAY", desktop.env().at("DISPLAY")->c_str(), 1);
    PrivateDirs dirs;
    // Captures warnings, so the test can find the refusal message and check that the frame's token
    // never appears in one.
    auto logs = log::install_capture(log::Level::Warn);
    quinsely::testing::PageServer server;
    // A frame of another origin inside the app's page, filled by its link.
    server.page("/frame.html", R"(<!doctype html><style>html,body{margin:0;height:100%}
      a{display:block;height:100%;background:#c33}</style>
      <a href="quinsely://auth?token=from-the-frame">frame</a>
      <script>fetch("/report/frame", { method: "POST", body: location.origin });</script>)");
    // The top link fills x 0 to 300 and y 0 to 200 of the view, and the frame fills x 400 to 700
    // over the same height.
    server.page("/index.html", R"(<!doctype html><title>app</title><style>body{margin:0}
      #top{position:absolute;left:0;top:0;width:300px;height:200px;display:block;background:#3c3}
      iframe{position:absolute;left:400px;top:0;width:300px;height:200px;border:0}</style>
      <a id="top" href="quinsely://auth?token=from-the-top">top</a>
      <iframe src=")" + server.origin("localhost") +
                                   R"(/frame.html"></iframe>
      <script>fetch("/report/loaded", { method: "POST", body: location.href });</script>)");

    std::mutex mutex;
    std::vector<std::string> delivered;
    Builder builder;
    builder.extension(std::make_shared<DeepLinkExtension>(std::vector<std::string>{"quinsely"}));
    builder.setup([&](AppHandle& app) -> Result<void> {
        app.listen(std::string(DeepLinkExtension::kNewUrlEvent), [&](const std::string& payload) {
            std::lock_guard lock(mutex);
            delivered.push_back(payload);
        });
        if (auto made = app.create_window(main_window(server.origin() + "/index.html")); !made) {
            return std::unexpected(made.error());
        }
        return {};
    });
    auto links = [&] {
        std::lock_guard lock(mutex);
        return delivered;
    };
    auto outcome = run_app(
        std::move(builder), test_config(unique_identifier("links")),
        [&](AppHandle app) {
            ASSERT_TRUE(server.wait_report("loaded", 60s));
            ASSERT_EQ(server.wait_report("frame", 60s), server.origin("localhost"));
            std::optional<std::pair<int, int>> at;
            ASSERT_TRUE(wait_until([&] { return (at = view_on_screen(app)).has_value(); }, 20s));
            // x + 550 and y + 100 fall in the middle of the frame's link; x + 150 falls in the
            // middle of the top link.
            const auto [x, y] = *at;
            // The user clicks the frame's link: refused, and said so without its token.
            ASSERT_TRUE(click_at(x + 550, y + 100));
            // The refusal names only the scheme and host, not the token.
            EXPECT_TRUE(wait_until(
                [&] { return logs.mentions("Refused the link quinsely://auth in window main"); },
                30s));
            // The user clicks the app's own link in the top frame: taken.
            ASSERT_TRUE(click_at(x + 150, y + 100));
            // The second click is the top frame's link, which the listener should receive.
            EXPECT_TRUE(wait_until([&] { return !links().empty(); }, 30s));
            app.exit(0);
        },
        120s);
    EXPECT_EQ(outcome.exit_code, 0);
    // A single delivery: the top link's URL inside a JSON array.
    EXPECT_EQ(links(), std::vector<std::string>{R"(["quinsely://auth?token=from-the-top"])"});
    // The frame's token must not appear in any captured warning.
    EXPECT_FALSE(logs.mentions("from-the-frame"));
}

// An app behind a loopback port that, until `come_up`, drops every
// connection as soon as it is made (as a service that is down behind its
// proxy); then it serves "/app.html", which reports where it was loaded.
class FlakyApp {
  public:
    // Connections are accepted on a thread of their own from the start, so the window's first
    // attempts meet a closed connection.
    FlakyApp() : listener_(16) {
        thread_ = std::thread([this] { serve(); });
    }
    // stopping_ is set before the listener is closed, so a failing accept after the close ends the
    // loop instead of being retried.
    ~FlakyApp() {
        stopping_ = true;
        listener_.close();
        thread_.join();
    }
    std::string url() const { return listener_.origin() + "/app.html"; }
    void come_up() { up_ = true; }
    std::optional<std::string> wait_report(std::chrono::seconds timeout) {
        if (reported_future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return reported_future_.get();
    }

  private:
    // While the app is down, each connection is closed without being read; once it is up, it is
    // answered first and then closed.
    void serve() {
        while (!stopping_) {
            const int client = ::accept(listener_.fd(), nullptr, nullptr);
            // A failed accept is simply retried unless stopping_ is set.
            if (client < 0) continue;
            if (up_) answer(client);
            ::close(client);
        }
    }
    void answer(int client) {
        std::string request;
        char chunk[4096];
        // Reads until the end of the headers; if the peer closes or recv fails first, the request
        // is dropped without a reply.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto got = ::recv(client, chunk, sizeof chunk, 0);
            if (got <= 0) return;
            request.append(chunk, static_cast<std::size_t>(got));
        }
        // The offset of the body, just past the blank line.
        const auto head_end = request.find("\r\n\r\n") + 4;
        // For a report, the body is read to the length given in the header (16 is the length of
        // "Content-Length: "), so "Content-Length: 42" means 42 bytes after head_end.
        if (request.starts_with("POST /report ")) {
            std::size_t length = 0;
            if (auto at = request.find("Content-Length: "); at != std::string::npos) {
                length = std::stoul(request.substr(at + 16));
            }
            while (request.size() < head_end + length) {
                const auto got = ::recv(client, chunk, sizeof chunk, 0);
                if (got <= 0) return;
                request.append(chunk, static_cast<std::size_t>(got));
            }
            // Only the first report settles the promise, because a second set_value on the same
            // promise would throw.
            if (!reported_) {
                reported_ = true;
                reported_promise_.set_value(request.substr(head_end, length));
            }
            // A report is answered with an empty 204.
            send_all(client, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
            return;
        }
        // Every other request gets the app page, which posts its own address back to /report.
        const std::string page = R"(<!doctype html><title>the app</title><script>
          fetch("/report", { method: "POST", body: location.href });
        </script>)";
        send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    }
    // Loops over partial sends. With MSG_NOSIGNAL, a peer that has already closed makes send
    // return an error instead of raising SIGPIPE.
    static void send_all(int client, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto put = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) return;
            sent += static_cast<std::size_t>(put);
        }
    }

    quinsely::testing::LoopbackListener listener_;
    // Set by the driver thread and read by the accept thread.
    std::atomic<bool> up_{false};
    std::atomic<bool> stopping_{false};
    // Touched only by the accept thread.
    bool reported_ = false;
    std::promise<std::string> reported_promise_;
    std::future<std::string> reported_future_ = reported_promise_.get_future();
    std::thread thread_;
};

// The app drops every connection until the log shows a second retry. Until then the window must
// show its own page under the app's address; afterwards it must load the app itself.
TEST(WindowOrigin, UnreachableAppGetsItsOwnPageThenTheAppOnceItAnswers) {
    PrivateDirs dirs;
    auto logs = log::install_capture(log::Level::Warn);
    FlakyApp service;
    const std::string address = service.url();

    Builder builder;
    builder.setup([&](AppHandle& app) -> Result<void> {
        if (auto made = app.create_window(main_window(address)); !made) {
            return std::unexpected(made.error());
        }
        return {};
    });
    Shown while_down, once_up;
    std::optional<std::string> app_loaded;
    auto outcome = run_app(
        std::move(builder), test_config(unique_identifier("unreachable")),
        [&](AppHandle app) {
            // The window's own page, under the app's address, instead of a blank view.
            wait_until([&] { return shown(app).title == "Quinsely"; }, 30s, 50ms);
            // The window's own page must carry the app's address as its URI, not a blank view's.
            while_down = shown(app);
            // A second failed attempt keeps it there.
            wait_until([&] { return logs.mentions("trying again in 2 s"); }, 30s, 50ms);
            // The app starts answering only after the 2 s retry has been logged, so the pauses
            // checked below were all spent on a dead port.
            service.come_up();
            // The app page's report carries the address it was loaded at.
            app_loaded = service.wait_report(60s);
            wait_until([&] { return shown(app).title == "the app"; }, 10s, 50ms);
            once_up = shown(app);
            app.exit(0);
        },
        120s);

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(while_down.title, "Quinsely");
    EXPECT_EQ(while_down.uri, address);
    EXPECT_EQ(app_loaded, address);
    EXPECT_EQ(once_up.title, "the app");
    // The pauses double from the first: 1 s, then 2 s.
    std::vector<std::string> pauses;
    // Keeps the text after "; trying again in " (18 characters), so "...; trying again in 1 s"
    // yields "1 s".
    for (const auto& record : logs.records_at(log::Level::Warn)) {
        const auto at = record.message.find("; trying again in ");
        if (at != std::string::npos) pauses.push_back(record.message.substr(at + 18));
    }
    // At least two retries are needed before the first two pauses can be compared.
    ASSERT_GE(pauses.size(), 2u);
    EXPECT_EQ(pauses[0], "1 s");
    EXPECT_EQ(pauses[1], "2 s");
}

}  // namespace
}  // namespace quinsely::shell::gtk::testing
