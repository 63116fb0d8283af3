// A local page for running the agent without the service: it shows what the
// page bridge answers (application facts, the agent's commands, its events).
// Prints the page's URL on the first line of standard output, then serves
// until it is ended.
#include <signal.h>

#include <cstdio>

#include "support/page_server.hpp"

namespace {

// The whole page is a single raw string literal. Its script reads window.__QUINSELY__; when that
// bridge is absent it only reports so and wires nothing up. Otherwise it shows the app name and
// version, logs the six listed events (an auth-token payload shows only its length), and makes
// each button invoke its data-call with the parsed data-args or {}.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Quinsely agent</title>
<style>
  body { font: 14px system-ui, sans-serif; margin: 2em; color: #222; }
  h1 { font-size: 20px; } button { margin: 0 .5em .5em 0; }
  #log { font: 12px ui-monospace, monospace; white-space: pre-wrap; background: #f4f4f4; padding: 1em; }
  .error { color: #b00; } .event { color: #05a; }
</style></head>
<body>
<h1>Quinsely agent: page bridge</h1>
<p id="status">Looking for the bridge…</p>
<div>
  <button data-call="permissions">permissions</button>
  <button data-call="capture_readiness" data-args='{"mode":"Display"}'>capture_readiness</button>
  <button data-call="detected_meeting">detected_meeting</button>
  <button data-call="active_capture">active_capture</button>
  <button data-call="get_capture_targets" data-args='{"thumbnails":false}'>get_capture_targets</button>
  <button data-call="plugin:path|app_dirs">app directories</button>
  <button data-call="plugin:notification|notify" data-args='{"title":"Quinsely","body":"A notification from the page"}'>notify</button>
  <button data-call="no_such_command">an unknown command</button>
</div>
<div id="log"></div>
<script>
  const log = (text, kind) => {
    const line = document.createElement("div");
    if (kind) line.className = kind;
    line.textContent = new Date().toLocaleTimeString() + "  " + text;
    document.getElementById("log").prepend(line);
  };
  const show = (value) => value instanceof Uint8Array ? value.length + " bytes" : JSON.stringify(value);
  const q = window.__QUINSELY__;
  const call = async (command, args) => {
    try { log(command + " → " + show(await q.invoke(command, args))); }
    catch (error) { log(command + " ✗ " + error, "error"); }
  };
  if (!q) {
    document.getElementById("status").textContent = "No bridge: this page is not inside the agent's window.";
  } else {
    (async () => {
      const [name, version] = await Promise.all([q.invoke("plugin:app|name"), q.invoke("plugin:app|version")]);
      document.getElementById("status").textContent = "Bridge ready: " + name + " " + version + ".";
    })().catch((error) => log("app facts ✗ " + error, "error"));
    for (const event of ["auth-token", "capture-started", "capture-ended", "capture-blank",
                         "capture-detected", "capture-cleared"]) {
      q.listen(event, ({ payload }) => log("event " + event + ": " +
        // The token stays off the screen.
        (event === "auth-token" ? "a token of " + String(payload).length + " characters" : show(payload)), "event"));
    }
    for (const button of document.querySelectorAll("button[data-call]")) {
      button.addEventListener("click", () =>
        call(button.dataset.call, button.dataset.args ? JSON.parse(button.dataset.args) : {}));
    }
    call("permissions", {});
    call("detected_meeting", {});
    call("active_capture", {});
  }
</script>
</body></html>
)HTML";

}  // namespace

// Serves kPage at "/" and blocks until SIGINT or SIGTERM arrives, then returns 0.
int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The mask is set before the server is built so that any thread started afterwards inherits
    // it. Those threads then never take SIGINT or SIGTERM, and the two signals stay pending for
    // the sigwait below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    quinsely::testing::PageServer server;
    server.page("/", kPage);
    // The origin plus "/" is the first line a caller reads. The flush matters when stdout is a
    // pipe and therefore fully buffered: without it the URL could stay unseen while the program
    // waits.
    std::printf("%s/\n", server.origin().c_str());
    std::fflush(stdout);

    int received = 0;
    // This returns once either blocked signal is pending; which one it was is not used. Returning
    // then destroys the server.
    sigwait(&signals, &received);
    return 0;
}
