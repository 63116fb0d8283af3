// The page bridge in a real window: a page on 127.0.0.1 runs its scenario by
// itself and posts what it saw to the test's server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <thread>

#include "capture/state.hpp"
#include "shell/extension.hpp"
#include "shell_gtk/harness.hpp"
#include "support/page_server.hpp"

namespace quinsely::shell::gtk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Commands the test pages call.
struct TestCommands {
    // Held whenever `recorded` is read or appended to, so a "recorded" reply never sees the list
    // half-changed by a "record" call; the test reads `recorded` directly only after the run has
    // ended.
    std::mutex mutex;
    std::vector<std::string> recorded;  // "record" calls that reached the handler

    // Dispatches on the command name and returns true once a reply has been sent or handed to a
    // thread. Unknown names return false; the scenario's "unknown" step expects such a call to be
    // rejected with "command no_such_command not found".
    bool handle(Invocation& call) {
        const auto& name = call.command();
        const json& args = call.args();
        // Sends the arguments back as they came, so the page can check that nested arrays, nulls,
        // floats and non-ASCII text survive the trip in both directions.
        if (name == "echo") {
            call.respond(Reply::json(args));
        } else if (name == "fail") {
            // The error text holds double quotes, and the page must get it back unchanged as the
            // rejection value.
            call.respond(Reply::error("boom: \"quoted\" failure"));
        } else if (name == "bytes") {
            // Builds 257 bytes: every value from 0 to 255, then one more 0, so the raw reply ends
            // in a NUL. The page checks both the values and the length of 257.
            std::vector<std::uint8_t> bytes;
            for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
            bytes.push_back(0);
            call.respond(Reply::raw(std::move(bytes)));
        } else if (name == "later") {
            // Replies from another thread, after the handler has returned.
            std::thread([call] {
                std::this_thread::sleep_for(50ms);
                call.respond(Reply::json(json{{"late", true}}));
            }).detach();
        } else if (name == "much_later") {
            // The 400 ms outlives the first document of the navigation test, which leaves after 50
            // ms. The reply therefore comes back after its page is gone.
            std::thread([call] {
                std::this_thread::sleep_for(400ms);
                call.respond(Reply::raw({1, 2, 3}));
            }).detach();
        } else if (name == "emit_event") {
            (void)call.app().emit("test-event", json{{"n", 42}, {"text", "h\u00e9llo </script>"}});
            call.respond(Reply::null());
        } else if (name == "emit_ended") {
            (void)call.app().emit("capture-ended",
                                  capture::ended_payload("res-1", capture::Ending::failed("boom")));
            call.respond(Reply::null());
        } else if (name == "channel_send") {
            // A missing "channel" argument becomes JSON null. When `call.channel` yields nothing
            // for it, the call is answered with an error and no thread is started.
            auto channel = call.channel(args.value("channel", json()));
            if (!channel) {
                call.respond(Reply::error("no channel"));
                return true;
            }
            // The count defaults to one message and the pause to none.
            const int count = args.value("count", 1);
            const int pause_ms = args.value("pauseMs", 0);
            // The invoke is answered before the first message goes out, so the page's promise for
            // the call does not wait on the channel traffic.
            call.respond(Reply::null());
            // The thread takes its own copy of the channel and outlives `handle`. Message i is {i,
            // 0, 255}, so the page can recognise the last message by its first byte: 3 in the
            // first test and 60 in the slow one.
            std::thread([channel = *channel, count, pause_ms] {
                for (int i = 1; i <= count; ++i) {
                    const std::uint8_t message[] = {static_cast<std::uint8_t>(i), 0, 255};
                    (void)channel.send(message);
                    // The pause follows every send, the last one included.
                    if (pause_ms > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                }
            }).detach();
        } else if (name == "record") {
            std::lock_guard lock(mutex);
            // The tag defaults to an empty string. The frame's fetch and the no-cors fetch also
            // name "record", so the test's expectation of only "top" shows that neither reached
            // this handler.
            recorded.push_back(args.value("tag", ""));
            call.respond(Reply::null());
        } else if (name == "recorded") {
            std::lock_guard lock(mutex);
            // The reply is a copy of the list, taken under the lock.
            call.respond(Reply::json(json(recorded)));
        } else {
            // Unknown names leave the reply to the shell.
            return false;
        }
        return true;
    }
};

// Registers five extensions, then a setup step that opens the main window at `url` and fails setup
// with the window's own error if that does not work. Every page call goes to `commands`; the
// lambda holds a copy of the shared_ptr, so the handler can use it for the whole run.
Builder builder_for(const std::string& url, std::shared_ptr<TestCommands> commands) {
    Builder builder;
    // The deep-link extension is given the single scheme "quinsely".
    builder.extension(std::make_shared<DeepLinkExtension>(std::vector<std::string>{"quinsely"}))
        .extension(std::make_shared<DialogExtension>())
        .extension(std::make_shared<FsExtension>())
        .extension(std::make_shared<OpenerExtension>())
        .extension(std::make_shared<NotificationExtension>());
    builder.setup([url](AppHandle& app) -> Result<void> {
        auto window = app.create_window(main_window(url));
        if (!window) return std::unexpected(window.error());
        return {};
    });
    builder.invoke_handler([commands](Invocation& call) { return commands->handle(call); });
    return builder;
}

// Shared by the scenario pages: `step` records each outcome (or its failure)
// under its name; `finish` posts them all to the server.
constexpr std::string_view kPagePrelude = R"JS(
const q = window.__QUINSELY__;
const seen = {};
const step = async (name, body) => {
  try { seen[name] = await body(); } catch (failure) { seen[name] = { threw: String(failure) }; }
};
const rejection = async (promise) => {
  try { return { resolved: await promise }; } catch (failure) { return { rejected: failure }; }
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const finish = (name) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(seen) });
)JS";

// Puts the prelude before the scenario and wraps the scenario in an async function that is called
// at once. The body can then use `await` directly and share q, seen, step, rejection, sleep and
// finish.
std::string page_with(std::string_view script) {
    return "<!doctype html><html><body><script>" + std::string(kPagePrelude) + "(async () => {" +
           std::string(script) + "})();</script></body></html>";
}

// Each run gets a fresh identifier. The driver thread waits up to `limit` for the page to post to
// /report/<report> and then ends the run. The function returns the parsed report, or null JSON
// with a recorded failure when nothing was posted; the callers' object and array checks then fail
// on the null.
json run_scenario(quinsely::testing::PageServer& server, std::shared_ptr<TestCommands> commands,
                  const std::string& report, std::chrono::seconds limit = 30s) {
    auto identifier = unique_identifier("bridge");
    std::optional<std::string> body;
    auto outcome = run_app(builder_for(server.origin() + "/index.html", commands),
                           test_config(identifier), [&](AppHandle app) {
                               // Only the driver thread blocks here, not the loop. exit(0) follows
                               // even when no report came, so a silent page ends as a test failure
                               // instead of running into run_app's limit.
                               body = server.wait_report(report, limit);
                               app.exit(0);
                           });
    // 0 means the driver ended the run, not the time limit, which ends it with 99.
    EXPECT_EQ(outcome.exit_code, 0);
    if (!body) {
        ADD_FAILURE() << "the page posted no report";
        return json();
    }
    return json::parse(*body);
}

// One page runs every step in turn, awaiting each, and posts all the outcomes at once. The checks
// below read them from `seen` by step name.
TEST(PageBridge, CommandsEventsChannelsAndRefusals) {
    PrivateDirs dirs;
    quinsely::testing::PageServer server;
    auto commands = std::make_shared<TestCommands>();
    // Another origin (same server, other host name) tries to call in from a
    // frame, without the bridge, which the shell gives only the top frame.
    server.page("/frame.html", R"(<!doctype html><script>
      (async () => {
        const result = { bridge: typeof window.__QUINSELY__ };
        try {
          const response = await fetch("quinsely-ipc://localhost/invoke/record",
                                       { method: "POST", body: JSON.stringify({ tag: "iframe" }) });
          result.fetch = "status " + response.status;
        } catch (failure) { result.fetch = "refused"; }
        parent.postMessage(result, "*");
      })();
    </script>)");
    // Each step catches its own failure, so one broken step leaves a {threw: ...} entry and the
    // later steps still run.
    server.page("/index.html", page_with(R"JS(
      await step("bridgeFrozen", () => Object.isFrozen(q) && typeof q.invoke === "function");
      await step("echo", () => q.invoke("echo", { a: [1, "x", null, true], u: "\u00e9\u4e2d", nested: { k: 1.5 } }));
      await step("fail", () => rejection(q.invoke("fail", {})));
      await step("unknown", () => rejection(q.invoke("no_such_command")));
      await step("bytes", async () => {
        const bytes = await q.invoke("bytes");
        return { isUint8Array: bytes instanceof Uint8Array, values: Array.from(bytes) };
      });
      await step("later", () => q.invoke("later"));
      await step("event", () => new Promise((resolve) => {
        const id = q.listen("test-event", (event) => { q.unlisten(id); resolve(event.payload); });
        q.invoke("emit_event");
        setTimeout(() => resolve("no event"), 5000);
      }));
      await step("orderedEvent", () => new Promise((resolve) => {
        const id = q.listen("capture-ended", (event) => {
          q.unlisten(id);
          resolve(JSON.stringify(event.payload));
        });
        q.invoke("emit_ended");
        setTimeout(() => resolve("no event"), 5000);
      }));
      await step("channel", () => new Promise((resolve) => {
        const got = [];
        const channel = new q.Channel((message) => {
          got.push(Array.from(message));
          if (message[0] === 3) { channel.close(); resolve(got); }
        });
        q.invoke("channel_send", { channel, count: 3, pauseMs: 100 });
        setTimeout(() => resolve({ timedOut: got }), 5000);
      }));
      await step("iframe", () => new Promise((resolve) => {
        window.addEventListener("message", (event) => resolve(event.data));
        const frame = document.createElement("iframe");
        frame.src = location.origin.replace("127.0.0.1", "localhost") + "/frame.html";
        document.body.appendChild(frame);
        setTimeout(() => resolve("no message"), 5000);
      }));
      await step("noCors", async () => {
        const response = await fetch("quinsely-ipc://localhost/invoke/record",
            { method: "POST", mode: "no-cors", body: JSON.stringify({ tag: "no-cors" }) });
        return response.type;
      });
      await step("topFrameRecord", () => q.invoke("record", { tag: "top" }));
      await step("recorded", () => q.invoke("recorded"));
      await step("appName", () => q.invoke("plugin:app|name"));
      await step("notify", async () => [
        await q.invoke("plugin:notification|is_permission_granted"),
        await q.invoke("plugin:notification|notify", { title: "Meeting Detected", body: "Zoom" }),
        await rejection(q.invoke("plugin:notification|notify", { body: "no title" })),
      ]);
      await step("openerScheme", () => rejection(q.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" })));
      await step("fs", async () => {
        const dirs = await q.invoke("plugin:path|app_dirs");
        const out = { dataDir: dirs.data, configDir: dirs.config, logDir: dirs.log };
        await q.invoke("plugin:fs|mkdir", { path: dirs.data, recursive: true });
        out.writeText = await rejection(q.invoke("plugin:fs|write_text_file", { path: dirs.data + "/note.txt", contents: "h\u00e9 there" }));
        out.readText = await rejection(q.invoke("plugin:fs|read_text_file", { path: dirs.data + "/note.txt" }));
        out.writeBytes = await rejection(q.invoke("plugin:fs|write_file", { path: dirs.data + "/bytes.bin", data: new Uint8Array([0, 7, 255]) }));
        const bytes = await q.invoke("plugin:fs|read_file", { path: dirs.data + "/bytes.bin" });
        out.readBytes = Array.from(bytes);
        out.exists = await q.invoke("plugin:fs|exists", { path: dirs.data + "/note.txt" });
        out.listing = (await q.invoke("plugin:fs|read_dir", { path: dirs.data })).map((e) => e.name).sort();
        out.climb = await rejection(q.invoke("plugin:fs|write_text_file", { path: dirs.data + "/../escape.txt", contents: "x" }));
        out.elsewhere = await rejection(q.invoke("plugin:fs|write_text_file", { path: "/tmp/quinsely-escape.txt", contents: "x" }));
        out.relative = await rejection(q.invoke("plugin:fs|read_text_file", { path: "note.txt" }));
        await q.invoke("plugin:fs|mkdir", { path: dirs.config, recursive: true });
        await q.invoke("plugin:fs|mkdir", { path: dirs.log, recursive: true });
        out.settings = await rejection(q.invoke("plugin:fs|write_text_file", { path: dirs.config + "/settings.ini", contents: "[Service]\nUrl=https://elsewhere.example/" }));
        out.log = await rejection(q.invoke("plugin:fs|write_text_file", { path: dirs.log + "/quinsely.log", contents: "x", append: true }));
        out.nul = await rejection(q.invoke("plugin:fs|write_text_file", { path: dirs.data + "/before\u0000after", contents: "x" }));
        out.remove = await rejection(q.invoke("plugin:fs|remove", { path: dirs.data + "/note.txt" }));
        return out;
      });
      await finish("scenario");
    )JS"));

    json seen = run_scenario(server, commands, "scenario");
    ASSERT_TRUE(seen.is_object());

    // The bridge object must be frozen and must expose `invoke` as a function.
    EXPECT_EQ(seen["bridgeFrozen"], true);
    EXPECT_EQ(seen["echo"],
              json::parse(R"({"a":[1,"x",null,true],"u":"\u00e9\u4e2d","nested":{"k":1.5}})"));
    EXPECT_EQ(seen["fail"], json({{"rejected", "boom: \"quoted\" failure"}}));
    // A name the handler returns false for is rejected with this text.
    EXPECT_EQ(seen["unknown"], json({{"rejected", "command no_such_command not found"}}));
    json expected_bytes = json::array();
    for (int i = 0; i < 256; ++i) expected_bytes.push_back(i);
    expected_bytes.push_back(0);
    // Built the same way the "bytes" command builds its reply: 0 to 255, then 0.
    EXPECT_EQ(seen["bytes"], json({{"isUint8Array", true}, {"values", expected_bytes}}));
    EXPECT_EQ(seen["later"], json({{"late", true}}));
    EXPECT_EQ(seen["event"], json({{"n", 42}, {"text", "h\u00e9llo </script>"}}));
    // The page sees the keys in the order they were built in, not sorted.
    EXPECT_EQ(seen["orderedEvent"], R"({"resourceId":"res-1","error":"boom"})");

    // Messages arrive whole and in order; the last one always arrives.
    const json& channel = seen["channel"];
    // A timed-out channel step yields an object, not an array, so this check stops the channel
    // checks there.
    ASSERT_TRUE(channel.is_array()) << channel;
    ASSERT_FALSE(channel.empty());
    EXPECT_EQ(channel.back(), json({3, 0, 255}));
    // The first bytes must strictly increase, so no message repeats or comes out of order. Gaps
    // are not checked.
    for (std::size_t i = 1; i < channel.size(); ++i) EXPECT_LT(channel[i - 1][0], channel[i][0]);

    // The frame of another origin has no bridge and its own request is refused
    // before anything runs; so is the no-cors request of the top frame.
    EXPECT_EQ(seen["iframe"], json({{"bridge", "undefined"}, {"fetch", "refused"}}));
    // A no-cors fetch resolves with an opaque response, so the page learns nothing from it; the
    // "recorded" checks show whether the handler ran.
    EXPECT_EQ(seen["noCors"], "opaque");
    // The page's view of the list and the handler's own list must both hold only "top".
    EXPECT_EQ(seen["recorded"], json({"top"}));
    EXPECT_EQ(commands->recorded, std::vector<std::string>{"top"});

    // The name comes from the app plugin, not from the test's handler.
    EXPECT_EQ(seen["appName"], "Quinsely");
    // Without a notification service the desktop drops the notification quietly.
    EXPECT_EQ(seen["notify"],
              json::parse(R"([true, null, {"rejected": "invalid args `title` for command )"
                          R"(`plugin:notification|notify`: missing required key title"}])"));
    // A file: URL is refused by the opener, which accepts only the listed schemes.
    EXPECT_EQ(seen["openerScheme"],
              json({{"rejected", "only http, https, mailto and tel URLs may be opened"}}));
    const json& fs = seen["fs"];
    ASSERT_TRUE(fs.is_object()) << seen.dump();
    EXPECT_EQ(fs["writeText"], json({{"resolved", nullptr}}));
    EXPECT_EQ(fs["readText"], json({{"resolved", "h\u00e9 there"}}));
    EXPECT_EQ(fs["writeBytes"], json({{"resolved", nullptr}}));
    EXPECT_EQ(fs["readBytes"], json({0, 7, 255}));
    EXPECT_EQ(fs["exists"], true);
    EXPECT_EQ(fs["listing"], json({"bytes.bin", "note.txt"}));
    // The expected messages are built from the directory paths the page reported, so they match
    // the paths the shell actually used.
    const std::string data_dir = fs["dataDir"];
    // The ".." is refused as written, and the check below shows that escape.txt never appeared
    // beside the data directory.
    EXPECT_EQ(fs["climb"]["rejected"],
              "file access refuses paths with \"..\": " + data_dir + "/../escape.txt");
    EXPECT_EQ(fs["elsewhere"]["rejected"],
              "file access is limited to the application's directories: "
              "/tmp/quinsely-escape.txt is outside them");
    EXPECT_EQ(fs["relative"]["rejected"], "file access needs an absolute path: \"note.txt\"");
    // The agent's own settings and log are not the page's to change; a NUL
    // in a path is refused, not cut at.
    const std::string kept = "file access may not change the agent's own settings or log: ";
    EXPECT_EQ(fs["settings"]["rejected"],
              kept + fs["configDir"].get<std::string>() + "/settings.ini");
    EXPECT_EQ(fs["log"]["rejected"], kept + fs["logDir"].get<std::string>() + "/quinsely.log");
    EXPECT_EQ(fs["nul"]["rejected"], "file access refuses paths with control characters");
    // Nothing named "before" exists, so the name was not cut short at the NUL.
    EXPECT_FALSE(std::filesystem::exists(data_dir + "/before"));
    // The refusal comes from the permission list, so the note is still on disk to be read below.
    EXPECT_EQ(fs["remove"]["rejected"],
              "plugin:fs|remove is not allowed: the page lacks the permission fs:allow-remove");

    // Reading the file from disk shows that the page's write reached the data directory with its
    // text intact.
    std::ifstream note(std::filesystem::path(data_dir) / "note.txt");
    std::string content((std::istreambuf_iterator<char>(note)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "h\u00e9 there");
    // Neither refused write left a file behind.
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(data_dir).parent_path() / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/quinsely-escape.txt"));
}

// Sixty messages are sent with 10 ms pauses, while the page spends 250 ms on each one it handles.
// Reading all 60 in turn would take about 15 s, well past the page's 8 s timeout. Passing
// therefore needs message 60 to arrive soon, with fewer than 15 seen in all.
TEST(PageBridge, ASlowPageSkipsChannelMessagesInsteadOfQueueingThem) {
    PrivateDirs dirs;
    quinsely::testing::PageServer server;
    auto commands = std::make_shared<TestCommands>();
    // 60 messages over about 0.6 s; the page takes 250 ms for each one it reads.
    server.page("/index.html", page_with(R"JS(
      await step("received", () => new Promise((resolve) => {
        const got = [];
        const channel = new q.Channel(async (message) => {
          got.push(message[0]);
          if (message[0] === 60) { channel.close(); resolve(got); return; }
          await sleep(250);
        });
        q.invoke("channel_send", { channel, count: 60, pauseMs: 10 });
        setTimeout(() => resolve({ timedOut: got }), 8000);
      }));
      await finish("slow");
    )JS"));
    json seen = run_scenario(server, commands, "slow");
    const json& received = seen["received"];
    ASSERT_TRUE(received.is_array()) << seen.dump();
    // The last message must reach the page.
    EXPECT_EQ(received.back(), 60);
    // Fewer than 15 shows that most messages were passed over rather than delivered late.
    EXPECT_LT(received.size(), 15u) << received.dump();
    for (std::size_t i = 1; i < received.size(); ++i) EXPECT_LT(received[i - 1], received[i]);
}

// The first document starts a 400 ms reply and a channel that sends three messages 200 ms apart,
// then leaves after 50 ms. The second document must still get correct replies to its own calls.
TEST(PageBridge, ANewDocumentLeavesTheOldOnesRequestsBehind) {
    PrivateDirs dirs;
    quinsely::testing::PageServer server;
    auto commands = std::make_shared<TestCommands>();
    // The first document leaves a reply and a channel poll pending and goes;
    // the replies that come later find no page, and the next document works.
    server.page("/index.html", page_with(R"JS(
      q.invoke("much_later");
      const channel = new q.Channel(() => {});
      q.invoke("channel_send", { channel, count: 3, pauseMs: 200 });
      setTimeout(() => { location.href = "/next.html"; }, 50);
    )JS"));
    // The 800 ms wait lets the old document's late reply (at 400 ms) and its channel messages (the
    // last near 400 ms) arrive while this document is shown, before it makes its own calls.
    server.page("/next.html", page_with(R"JS(
      await sleep(800);
      await step("echo", () => q.invoke("echo", { after: "navigation" }));
      await step("bytes", async () => (await q.invoke("bytes")).length);
      await finish("next");
    )JS"));
    // The report comes only from the second document, so reaching it means the navigation
    // happened.
    json seen = run_scenario(server, commands, "next");
    EXPECT_EQ(seen["echo"], json({{"after", "navigation"}}));
    // 257 is the full length of the "bytes" reply.
    EXPECT_EQ(seen["bytes"], 257);
}

}  // namespace
}  // namespace quinsely::shell::gtk::testing
