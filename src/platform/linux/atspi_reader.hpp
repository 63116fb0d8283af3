// Reading other applications' user interfaces over AT-SPI 2: the running
// applications with their pids and frame titles, element trees in the AX
// vocabulary (see atspi_roles.hpp), and a browser's front-tab URL.
//
// The reader speaks AT-SPI's D-Bus interfaces itself, on a connection to the
// accessibility bus of its own, made and used on its own thread with its own
// main context. It never shares the connection a toolkit's accessibility
// bridge opened for this process's windows, and nothing of it is dispatched
// on the process's default main context. A lost bus is noticed on the next
// call and the connection made again on a later one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quinsely::platform::atspi {

// One element of another process's interface: plain data, valid on any thread.
struct Node;
using NodeRef = std::shared_ptr<const Node>;

enum class ReadError {
    Gone,         // the element (or its process) no longer answers
    Unsupported,  // the element has no such attribute
    Unavailable,  // the accessibility bus cannot be reached
};

// "AXChildren" and "AXWindows" are lists of elements; everything else is text.
using Value = std::variant<std::string, double, bool, std::vector<NodeRef>>;

struct Application {
    std::int32_t pid = 0;
    std::string name;  // the toolkit's application name
    std::vector<std::string>
        frame_titles;  // its top-level windows', front first, empty ones left out
};

class Reader {
  public:
    // The process's reader; connects to the accessibility bus on first use.
    static std::shared_ptr<Reader> shared();
    // A reader of its own (tools and tests that compare two).
    static std::shared_ptr<Reader> make();

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // Applications on the accessibility bus (those paused for breaking the
    // reader's bounds or not answering left out). A browser whose page trees
    // are not exposed yet is asked for them here, once per window.
    std::vector<Application> applications() const;

    // The application element of `pid`; none when no application has it.
    std::optional<NodeRef> application(std::int32_t pid) const;
    // "AXRole", "AXTitle", "AXDescription", "AXValue" (elements with text),
    // "AXChildren", for applications "AXWindows" (front window first), and for
    // windows "AXDocument": the address of the page the window shows (its web
    // document's "URI", else its address bar's text; empty when neither reads
    // as a web address).
    // Fails for a stale element.
    std::expected<std::vector<std::string>, ReadError> attribute_names(const NodeRef& node) const;
    std::expected<Value, ReadError> attribute(const NodeRef& node, std::string_view name) const;

    // The URL of the front tab of the process's front window (the first of
    // "AXWindows"): its web document's "URI", else the address bar's text.
    // None when neither reads as a web address.
    std::optional<std::string> front_tab_url(std::int32_t pid) const;

    // How often a connection to the accessibility bus was made (tests).
    int connections_made() const;

    struct State;

  private:
    Reader();
    std::shared_ptr<State> state_;
};

// A web address from an address bar's text: kept with an http(s) scheme,
// given "https://" when it is a bare host with a path, none otherwise.
std::optional<std::string> web_address(std::string_view text);

}  // namespace quinsely::platform::atspi
