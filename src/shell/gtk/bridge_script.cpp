#include "shell/gtk/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace quinsely::shell::gtk {

// In the script, `invoke` returns a Uint8Array for a successful octet-stream answer. Otherwise it
// returns the parsed JSON, the raw text if it is not JSON, or null if empty, and it throws that
// same value on a non-OK status. ArrayBuffers and typed views in the arguments travel as arrays of
// byte numbers. A `Channel` serialises as "__CHANNEL__:<id>", so passing one as an argument passes
// its id. Its loop polls again on 204 and stops on any other non-OK status. `randomId` takes 21
// bits times 2^32 plus 32 more bits, at most 2^53−1, so the id is exact in a JavaScript number.
// The early return keeps the first bridge if the script runs twice.
std::string_view bridge_script() {
    // Requests are simple CORS POSTs (text/plain bodies): the engine sets the
    // Origin header the agent checks, and no preflight is needed.
    static constexpr std::string_view kScript = R"JS(
(() => {
  "use strict";
  if (window.__QUINSELY__) return;
  const base = "quinsely-ipc://localhost/";
  const listeners = new Map();
  let nextListener = 1;

  const encodeArgs = (args) => JSON.stringify(args === undefined ? {} : args, (key, value) => {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) {
      return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    return value;
  });

  const request = async (path, body) => {
    try {
      return await fetch(base + path, { method: "POST", body, cache: "no-store" });
    } catch (failure) {
      throw "the agent refused the request";
    }
  };

  async function invoke(command, args) {
    const response = await request("invoke/" + encodeURIComponent(command), encodeArgs(args));
    const type = response.headers.get("Content-Type") || "";
    if (response.ok && type.startsWith("application/octet-stream")) {
      return new Uint8Array(await response.arrayBuffer());
    }
    const text = await response.text();
    let value = null;
    if (text !== "") {
      try { value = JSON.parse(text); } catch (_) { value = text; }
    }
    if (!response.ok) throw value;
    return value;
  }

  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("listen: the handler must be a function");
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler });
    return id;
  }

  function unlisten(id) {
    return listeners.delete(id);
  }

  function dispatch(event, payload) {
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, id, payload }); } catch (failure) { console.error(failure); }
    }
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  }

  const randomId = () => {
    const words = crypto.getRandomValues(new Uint32Array(2));
    return (words[0] & 0x1fffff) * 0x100000000 + words[1];
  };

  class Channel {
    #closed = false;
    constructor(onmessage) {
      Object.defineProperty(this, "id", { value: randomId(), enumerable: true });
      this.onmessage = onmessage || null;
      this.#run();
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
    close() {
      if (this.#closed) return;
      this.#closed = true;
      request("channel/" + this.id + "/close", "").catch(() => {});
    }
    async #run() {
      while (!this.#closed) {
        let response;
        try { response = await request("channel/" + this.id, ""); } catch (_) { return; }
        if (response.status === 204) continue;
        if (!response.ok) { this.#closed = true; return; }
        const message = new Uint8Array(await response.arrayBuffer());
        if (this.#closed) return;
        try {
          if (this.onmessage) await this.onmessage(message);
        } catch (failure) {
          console.error(failure);
        }
      }
    }
  }

  const bridge = Object.freeze({ invoke, listen, unlisten, emit, Channel, __dispatch: dispatch });
  Object.defineProperty(window, "__QUINSELY__", { value: bridge, enumerable: false, writable: false, configurable: false });
})();
)JS";
    // A view of a static constant, valid for the whole run of the program.
    return kScript;
}

std::string link_click_script(const std::vector<std::string>& schemes) {
    nlohmann::json lowered = nlohmann::json::array();
    for (const auto& scheme : schemes) {
        std::string lower = scheme;
        // Lowercases ASCII letters only, so "HTTPS" becomes "https". The ":" added next makes the
        // prefix test match "https:" and not a longer scheme such as "httpsx:".
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        lowered.push_back(lower + ":");
    }
    return R"JS(
(() => {
  "use strict";
  const schemes = )JS" +
           util::compact(lowered) + R"JS(;
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.)JS" +
           std::string(kLinkHandler) + R"JS(;
  if (!handler) return;
  document.addEventListener("click", (event) => {
    if (!event.isTrusted || event.button !== 0) return;
    const start = event.target instanceof Element ? event.target : event.target && event.target.parentElement;
    const link = start && start.closest("a[href], area[href]");
    if (!link) return;
    const href = String(link.href);
    if (!schemes.some((scheme) => href.toLowerCase().startsWith(scheme))) return;
    event.preventDefault();
    handler.postMessage(JSON.stringify({ href, origin: location.origin }));
  }, true);
})();
)JS";
}

// `origin` and `event` are emitted as JSON string literals, so quotes and backslashes in them stay
// inside the string. `payload_json` is inserted as it is and must already be valid JSON. The
// trailing "undefined" makes it the script's completion value.
std::string dispatch_script(std::string_view origin, std::string_view event,
                            std::string_view payload_json) {
    const auto quoted = [](std::string_view text) {
        return util::compact(nlohmann::json(std::string(text)));
    };
    return "(() => { if (location.origin !== " + quoted(origin) +
           ") return; const bridge = window.__QUINSELY__; if (bridge) bridge.__dispatch(" +
           quoted(event) + ", " + std::string(payload_json) + "); })();undefined";
}

}  // namespace quinsely::shell::gtk
