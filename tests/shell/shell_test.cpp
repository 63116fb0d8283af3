/*
 * Drives the shell `App` against `HeadlessShell`, which stands in for the windowing layer.
 * `run_with_driver` runs the app's loop while a driver lambda, and an optional run-event callback,
 * acts on the shell and the `AppHandle`, and then returns the outcome: exit code, restart flag and
 * setup error. The tests cover command calls checked against the capability's origins and windows,
 * how handler results become replies, extension calls, exit and close rules, the release order of
 * managed states, handle use from other threads and after the loop ends, events, channels named in
 * arguments, and `FsExtension` path confinement.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "shell/extension.hpp"
#include "shell/headless.hpp"
#include "support/headless_app.hpp"

namespace quinsely::shell {
namespace {

using testing::run_with_driver;

Config test_config() {
    Config config;
    config.identifier = "com.quinsely.test";
    config.product_name = "Test";
    Capability main;
    main.windows = {"main"};
    main.remote = {{"https", "app.test", false, 443},
                   {"https", "app.test", true, std::nullopt},
                   {"http", "127.0.0.1", false, std::nullopt}};
    config.capabilities.push_back(main);
    return config;
}

WindowConfig window(std::string label, std::string url = "https://app.test/") {
    WindowConfig config;
    config.label = std::move(label);
    config.url = std::move(url);
    return config;
}

struct Counter {
    int value = 0;
};

// `shell_` is shared with each built app, so tests drive and inspect the same headless shell that
// the app runs on.
class ShellTest : public ::testing::Test {
  protected:
    // Builds an app whose setup opens "main" on https://app.test/.
    App make(Builder builder = {}) {
        // A test that gives its own setup sets `has_setup_` before calling `make`, so the builder
        // gets only that setup.
        if (!has_setup_) {
            builder.setup([](AppHandle& app) -> Result<void> {
                if (auto made = app.create_window(window("main")); !made)
                    return std::unexpected(made.error());
                return {};
            });
        }
        auto app = std::move(builder).build(shell_, test_config());
        EXPECT_TRUE(app);
        return std::move(*app);
    }
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    bool has_setup_ = false;
};

TEST_F(ShellTest, CommandsAreRefusedUnlessTheOriginAndWindowAreGranted) {
    int handled = 0;
    Builder builder;
    // Answers with the caller's origin and counts the calls, so refused calls can be shown never
    // to reach the handler.
    builder.invoke_handler([&](Invocation& call) {
        ++handled;
        call.respond(Reply::json(nlohmann::json(call.origin())));
        return true;
    });
    auto app = make(std::move(builder));
    struct Case {
        std::optional<std::string> origin;
        std::string window;
        bool accepted;
    };
    // A missing origin stands for the window's own page; an empty origin and "null" are both
    // refused.
    const Case cases[] = {
        {std::nullopt, "main", true},  // the page of the window itself
        {"https://app.test", "main", true},
        {"https://APP.test:443", "main", true},
        {"https://eu.app.test", "main", true},
        {"http://eu.app.test", "main", false},  // subdomains only over HTTPS
        {"https://app.test:8443", "main", false},
        {"https://evilapp.test", "main", false},
        {"http://127.0.0.1:5173", "main", true},
        {"https://app.test", "other", false},  // grants are for the main window only
        {"", "main", false},
        {"null", "main", false},
    };
    run_with_driver(app, *shell_, [&] {
        ASSERT_TRUE(shell_->wait_ready());
        for (const auto& c : cases) {
            // The arguments are the command, its JSON argument text, the origin and the window
            // label; the reply arrives through a future.
            auto reply = shell_->invoke("cmd", "{}", c.origin, c.window).get();
            EXPECT_EQ(!reply.is_error(), c.accepted)
                << c.origin.value_or("(window)") << " " << c.window;
            if (!c.accepted) {
                EXPECT_TRUE(
                    reply.error_text().starts_with("command cmd is not allowed from origin"));
            }
        }
    });
    // Only the five accepted cases reached the handler.
    EXPECT_EQ(handled, 5);
}

TEST_F(ShellTest, DeclinedNamesSilentHandlersAndPanicsStillAnswerThePage) {
    Builder builder;
    // Returning false declines the call and yields "not found"; returning true without a reply
    // yields "gave no reply"; a throw yields "panicked" with the exception's text.
    builder.invoke_handler([](Invocation& call) {
        if (call.command() == "boom") throw std::runtime_error("bad state");
        if (call.command() == "silent") return true;  // accepted, never answered
        if (call.command() == "later") {
            // The invocation is copied into a runtime task that answers later from another thread,
            // and the page still gets the raw bytes.
            call.app().runtime().spawn([call] { call.respond(Reply::raw({1, 2, 3})); });
            return true;
        }
        return false;
    });
    auto app = make(std::move(builder));
    run_with_driver(app, *shell_, [&] {
        ASSERT_TRUE(shell_->wait_ready());
        EXPECT_EQ(shell_->invoke("nope").get().error_text(), "command nope not found");
        EXPECT_EQ(shell_->invoke("silent").get().error_text(), "command silent gave no reply");
        EXPECT_EQ(shell_->invoke("boom").get().error_text(), "command boom panicked: bad state");
        auto later = shell_->invoke("later").get();
        ASSERT_EQ(later.kind(), Reply::Kind::Raw);
        EXPECT_EQ(std::vector<std::uint8_t>(later.bytes().begin(), later.bytes().end()),
                  (std::vector<std::uint8_t>{1, 2, 3}));
        // The loop survived the panic.
        EXPECT_EQ(shell_->invoke("nope").get().error_text(), "command nope not found");
    });
}

// Its name is the part between "plugin:" and "|", and `handle` returns false for any call it does
// not know.
class PingExtension final : public Extension {
  public:
    std::string_view name() const override { return "ping"; }
    bool handle(std::string_view call, Invocation& invocation) override {
        if (call != "ping") return false;
        invocation.respond(Reply::json_text("\"pong\""));
        return true;
    }
};

TEST_F(ShellTest, PluginCallsReachTheirExtension) {
    Builder builder;
    builder.extension(std::make_shared<PingExtension>());
    // The main handler declines everything, so any answer must come from the extension.
    builder.invoke_handler([](Invocation&) { return false; });
    auto app = make(std::move(builder));
    run_with_driver(app, *shell_, [&] {
        ASSERT_TRUE(shell_->wait_ready());
        EXPECT_EQ(shell_->invoke("plugin:ping|ping").get().json_text(), "\"pong\"");
        EXPECT_EQ(shell_->invoke("plugin:ping|pong").get().error_text(),
                  "command plugin:ping|pong not found");
        EXPECT_EQ(shell_->invoke("plugin:other|ping").get().error_text(),
                  "command plugin:other|ping not found");
    });
}

TEST_F(ShellTest, ErrorRepliesAreJsonStrings) {
    auto reply = Reply::error("poisoned lock: \"x\"");
    EXPECT_EQ(reply.json_text(), R"("poisoned lock: \"x\"")");
    // The invalid byte 0xff is replaced with U+FFFD, encoded as EF BF BD, so the error stays valid
    // JSON text.
    EXPECT_EQ(Reply::error("bad \xff").json_text(), "\"bad \xEF\xBF\xBD\"");
    EXPECT_EQ(Reply::null().json_text(), "null");
}

TEST_F(ShellTest, ExitRulesAndRunEvents) {
    std::vector<std::string> seen;
    auto app = make();
    auto outcome = run_with_driver(
        app, *shell_,
        [&] {
            ASSERT_TRUE(shell_->wait_ready());
            // The code-less exit request is prevented by the callback below, and the empty
            // `run_in_loop` makes a round trip through the loop before the second request.
            shell_->request_exit(std::nullopt).get();  // prevented below
            shell_->run_in_loop([] {}).get();
            shell_->request_exit(3).get();
        },
        [&](AppHandle&, RunEvent& event) {
            switch (event.kind()) {
                case RunEvent::Kind::Ready:
                    seen.push_back("ready");
                    break;
                case RunEvent::Kind::ExitRequested:
                    seen.push_back("exit-requested:" + (event.exit_code()
                                                            ? std::to_string(*event.exit_code())
                                                            : "none"));
                    // Only the request without a code is prevented; the one with code 3 goes
                    // through, ends the loop with exit code 3 and raises Exit.
                    if (!event.exit_code()) event.prevent_exit();
                    break;
                case RunEvent::Kind::Exit:
                    seen.push_back("exit");
                    break;
                case RunEvent::Kind::Reopen:
                    seen.push_back("reopen");
                    break;
            }
        });
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_FALSE(outcome.restart);
    EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit-requested:none", "exit-requested:3",
                                              "exit"}));
}

TEST_F(ShellTest, RestartEndsTheLoopAndReleasesStates) {
    auto counter = std::make_shared<Counter>();
    // The weak pointer shows whether the app has let go of the managed state.
    std::weak_ptr<Counter> watch = counter;
    Builder builder;
    // After the move, the app holds the only strong reference to the counter.
    builder.manage(std::move(counter));
    auto app = make(std::move(builder));
    AppHandle handle = app.handle();
    auto outcome = run_with_driver(app, *shell_, [&] {
        ASSERT_TRUE(shell_->wait_ready());
        // A state held by the app can itself hold the app handle.
        handle.state<Counter>().value = 1;
        // The restart is asked for from a runtime task, through a copied handle.
        handle.runtime().spawn([handle] { handle.restart(); });
        ASSERT_TRUE(shell_->wait_stopped());
    });
    EXPECT_TRUE(outcome.restart);
    // After a restart the outcome says so, and the app has released its states.
    EXPECT_TRUE(watch.expired());
}

// A state that runs threads (the meeting monitor) stops when released and
// may still read the states registered before it until then.
TEST_F(ShellTest, StatesAreReleasedNewestFirstWhileOlderOnesStayReadable) {
    // Reads the Counter from its destructor, which records whether the older state could still be
    // found when the Watcher was released.
    struct Watcher {
        AppHandle app;
        bool* saw_counter;
        ~Watcher() { *saw_counter = app.try_state<Counter>() != nullptr; }
    };
    bool saw_counter = false;
    Builder builder;
    builder.manage(std::make_shared<Counter>());
    auto app = make(std::move(builder));
    AppHandle handle = app.handle();
    auto outcome = run_with_driver(app, *shell_, [&] {
        ASSERT_TRUE(shell_->wait_ready());
        // Registered after Counter, so it is released first, while Counter is still in place.
        handle.manage(std::make_shared<Watcher>(Watcher{handle, &saw_counter}));
        handle.exit(0);
        ASSERT_TRUE(shell_->wait_stopped());
    });
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(saw_counter);
    // Once the run is over, the handle finds no states left.
    EXPECT_EQ(handle.try_state<Counter>(), nullptr);
}

TEST_F(ShellTest, SetupFailureStopsStartUp) {
    Builder builder;
    // A failing setup is reported as "Failed to setup app: " plus its text, with exit code 101 and
    // no Ready event.
    builder.setup([](AppHandle&) -> Result<void> { return fail("no URL"); });
    has_setup_ = true;
    auto app = make(std::move(builder));
    bool ready = false;
    auto outcome = run_with_driver(
        app, *shell_, [&] { EXPECT_FALSE(shell_->wait_ready()); },
        [&](AppHandle&, RunEvent& event) {
            ready = ready || event.kind() == RunEvent::Kind::Ready;
        });
    EXPECT_EQ(outcome.setup_error, "Failed to setup app: no URL");
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_FALSE(ready);
}

TEST_F(ShellTest, ManagedStatesByType) {
    auto app = make();
    auto handle = app.handle();
    EXPECT_TRUE(handle.manage(std::make_shared<Counter>(Counter{4})));
    // A second state of the same type is refused, and the first one (value 4) stays.
    EXPECT_FALSE(handle.manage(std::make_shared<Counter>(Counter{5})));
    EXPECT_EQ(handle.state<Counter>().value, 4);
    // `state` throws `std::logic_error` for an unregistered type, while `try_state` returns null.
    EXPECT_THROW(handle.state<std::string>(), std::logic_error);
    EXPECT_EQ(handle.try_state<std::string>(), nullptr);
}

TEST_F(ShellTest, CloseRequestsGoThroughTheWindowHandler) {
    std::vector<std::string> events;
    bool allow_close = false;
    Builder builder;
    builder.on_window_event([&](Window& w, WindowEvent& event) {
        if (event.kind() == WindowEvent::Kind::CloseRequested) {
            events.push_back("close-requested:" + w.label());
            // A prevented close keeps the window, so the first `request_close` resolves false and
            // the record stays.
            if (!allow_close) event.prevent_close();
        } else if (event.kind() == WindowEvent::Kind::Destroyed) {
            events.push_back("destroyed:" + w.label());
        }
    });
    auto app = make(std::move(builder));
    std::vector<std::optional<int>> exit_requests;
    run_with_driver(
        app, *shell_,
        [&] {
            ASSERT_TRUE(shell_->wait_ready());
            EXPECT_FALSE(shell_->request_close("main").get());
            EXPECT_TRUE(shell_->window_record("main"));
            allow_close = true;
            EXPECT_TRUE(shell_->request_close("main").get());
            EXPECT_FALSE(shell_->window_record("main"));
        },
        [&](AppHandle&, RunEvent& event) {
            // Prevented so that the test only records the request the shell makes when the last
            // window goes.
            if (event.kind() == RunEvent::Kind::ExitRequested) {
                exit_requests.push_back(event.exit_code());
                event.prevent_exit();
            }
        });
    // Both close requests reach the handler, and only the allowed one destroys the window.
    EXPECT_EQ(events, (std::vector<std::string>{"close-requested:main", "close-requested:main",
                                                "destroyed:main"}));
    // The last window gone: the shell asks to quit, without a code.
    EXPECT_EQ(exit_requests, (std::vector<std::optional<int>>{std::nullopt}));
}

TEST_F(ShellTest, HandleWorksFromOtherThreads) {
    auto app = make();
    auto handle = app.handle();
    run_with_driver(app, *shell_, [&] {
        ASSERT_TRUE(shell_->wait_ready());
        // Window lookup and window calls work from a runtime thread; `value_or(true)` makes a
        // missing answer fail the check.
        auto task = handle.runtime().spawn([handle] {
            auto main = handle.window("main");
            EXPECT_TRUE(main);
            EXPECT_TRUE(main->hide());
            return main->is_visible().value_or(true);
        });
        EXPECT_EQ(task.join(), false);
        EXPECT_FALSE(handle.window("other"));
        // A successful window call yields an empty `Result<void>`.
        EXPECT_EQ(handle.window("main")->set_focus(), Result<void>{});
    });
    // After the loop: calls fail instead of waiting for a loop that is gone.
    std::thread late([&] {
        // A `Window` built straight from the handle after the loop has ended fails with "the
        // application has exited" instead of blocking.
        auto main = Window(handle, "main");
        auto shown = main.show();
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error().text(), "the application has exited");
    });
    late.join();
}

TEST_F(ShellTest, EventsReachPagesAndListeners) {
    auto app = make();
    auto handle = app.handle();
    std::vector<std::string> heard;
    // The listener is registered before the loop starts and keeps its id so it can be removed
    // later.
    auto id = handle.listen("ping", [&](const std::string& payload) { heard.push_back(payload); });
    run_with_driver(app, *shell_, [&] {
        ASSERT_TRUE(shell_->wait_ready());
        EXPECT_TRUE(handle.emit_json("ping", "{\"a\":1}"));
        // Invalid JSON is rejected: `emit_json` returns false, and neither listeners nor pages get
        // the event.
        EXPECT_FALSE(handle.emit_json("ping", "{not json"));
        // Events from the page also reach the app's listeners.
        shell_->page_emit("ping", "2").get();
        handle.unlisten(id);
        // After `unlisten` the emit still succeeds and reaches pages, but no longer the removed
        // listener.
        EXPECT_TRUE(handle.emit_json("ping", "3"));
        shell_->run_in_loop([] {}).get();
    });
    EXPECT_EQ(heard, (std::vector<std::string>{"{\"a\":1}", "2"}));
    // Only the app's own valid emits go to pages; the page's "2" is not echoed back.
    auto emitted = shell_->emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].event, "ping");
    EXPECT_EQ(emitted[0].payload_json, "{\"a\":1}");
    EXPECT_EQ(emitted[1].payload_json, "3");
}

TEST_F(ShellTest, ChannelsFromCommandArguments) {
    struct Case {
        nlohmann::json value;
        std::optional<std::uint64_t> id;
    };
    // Only the exact upper-case prefix followed by digits alone parses, and non-string values
    // never do.
    const Case cases[] = {
        {"__CHANNEL__:7", 7},
        {"__CHANNEL__:", std::nullopt},
        {"__CHANNEL__:7x", std::nullopt},
        {"__channel__:7", std::nullopt},
        {7, std::nullopt},
        {nlohmann::json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_channel_ref(c.value), c.id) << c.value.dump();
    EXPECT_EQ(channel_ref(12), "__CHANNEL__:12");

    Builder builder;
    builder.invoke_handler([](Invocation& call) {
        // The handler turns the "channel" argument into a channel and sends two bytes to the page
        // through it.
        auto channel = call.channel(call.args().at("channel"));
        const std::uint8_t bytes[] = {9, 8};
        auto sent = channel->send(bytes);
        call.respond(sent ? Reply::null() : Reply::error(sent.error().text()));
        return true;
    });
    auto app = make(std::move(builder));
    run_with_driver(app, *shell_, [&] {
        ASSERT_TRUE(shell_->wait_ready());
        EXPECT_EQ(shell_->invoke("sub", R"({"channel":"__CHANNEL__:3"})").get().json_text(),
                  "null");
        // Once the page has closed channel 3, sends fail with "channel 3 is closed", so the first
        // send is the only message recorded.
        shell_->close_channel("main", 3);
        EXPECT_EQ(shell_->invoke("sub", R"({"channel":"__CHANNEL__:3"})").get().error_text(),
                  "channel 3 is closed");
    });
    auto messages = shell_->channel_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel_id, 3u);
    EXPECT_EQ(messages[0].bytes, (std::vector<std::uint8_t>{9, 8}));
}

TEST(FsScope, PathsAreConfinedAfterResolvingLinksAndDots) {
    namespace fs = std::filesystem;
    // The folder name includes the process id, so runs in parallel do not share it.
    auto root = fs::temp_directory_path() / ("quinsely-scope-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data" / "sub");
    fs::create_directories(root / "data2");
    fs::create_directories(root / "outside");
    std::ofstream(root / "data" / "sub" / "file.txt") << "x";
    // A link inside the scope that points outside it, used by the escape case below.
    fs::create_directory_symlink(root / "outside", root / "data" / "escape");
    const std::vector<fs::path> scope = {root / "data"};
    struct Case {
        fs::path path;
        bool allowed;
    };
    // Paths are judged after links and dots are resolved; a path that does not exist yet counts
    // while it still lies inside the scope, and a relative path is refused.
    const Case cases[] = {
        {root / "data" / "sub" / "file.txt", true},
        {root / "data", true},
        {root / "data" / "new" / "later.txt", true},  // not there yet
        {root / "data2" / "x", false},                // a sibling sharing the prefix
        {root / "data" / ".." / "outside" / "x", false},
        {root / "data" / "new" / ".." / ".." / "outside", false},
        {root / "data" / "escape" / "x", false},  // a link pointing out
        {"relative/path", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FsExtension::in_scope(c.path, scope), c.allowed) << c.path;
    fs::remove_all(root);
}

}  // namespace
}  // namespace quinsely::shell
