// The main window keeps its app: a page's script cannot take the window to
// another origin or to a link scheme it cannot show, and an app that cannot
// be reached gets the window's own page, then the app once it answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <future>
#include <thread>

#include "shell_gtk/harness.hpp"
#include "support/page_server.hpp"

namespace quinsely::shell::gtk::testing {
namespace {

using namespace std::chrono_literals;

// The title and address the main window's view shows (read on the main thread).
struct Shown {
    std::string title;
    std::string uri;
};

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
    return answer.wait_for(10s) == std::future_status::ready ? answer.get() : Shown{};
}

TEST(WindowOrigin, ScriptsCannotTakeTheWindowElsewhere) {
    PrivateDirs dirs;
    quinsely::testing::PageServer server;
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
            loaded = server.wait_report("loaded", 30s);
            still_here = server.wait_report("still-here", 30s);
            last = shown(app);
            app.exit(0);
        },
        90s);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(loaded, server.origin() + "/index.html");
    EXPECT_EQ(still_here, server.origin() + "/index.html");
    EXPECT_EQ(server.wait_report("away", 100ms), std::nullopt);
    EXPECT_EQ(last.title, "app");
}

// A loopback port nobody listens on (bound, so nobody else takes it, until
// `release`): connections to it are refused at once.
class ClosedPort {
  public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { release(); }
    int port() const { return port_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(WindowOrigin, UnreachableAppGetsItsOwnPageThenTheAppOnceItAnswers) {
    PrivateDirs dirs;
    ClosedPort port;
    const std::string address = "http://127.0.0.1:" + std::to_string(port.port()) + "/app.html";

    httplib::Server app_server;
    std::promise<std::string> reported;
    app_server.Get("/app.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"(<!doctype html><title>the app</title><script>
          fetch("/report", { method: "POST", body: location.href });
        </script>)",
                        "text/html");
    });
    app_server.Post("/report", [&](const httplib::Request& req, httplib::Response&) {
        static std::once_flag once;
        std::call_once(once, [&] { reported.set_value(req.body); });
    });
    std::thread serving;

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
            while_down = shown(app);
            // A second failed attempt keeps it there.
            std::this_thread::sleep_for(1500ms);
            port.release();
            ASSERT_TRUE(app_server.bind_to_port("127.0.0.1", port.port()));
            serving = std::thread([&] { app_server.listen_after_bind(); });
            auto answer = reported.get_future();
            if (answer.wait_for(60s) == std::future_status::ready) app_loaded = answer.get();
            wait_until([&] { return shown(app).title == "the app"; }, 10s, 50ms);
            once_up = shown(app);
            app.exit(0);
        },
        120s);
    app_server.stop();
    if (serving.joinable()) serving.join();

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(while_down.title, "Quinsely");
    EXPECT_EQ(while_down.uri, address);
    EXPECT_EQ(app_loaded, address);
    EXPECT_EQ(once_up.title, "the app");
}

}  // namespace
}  // namespace quinsely::shell::gtk::testing
