// What a request on the "quinsely-ipc" scheme asks for, from its URL:
//   quinsely-ipc://localhost/invoke/<command, percent-encoded>
//   quinsely-ipc://localhost/channel/<id>          (the next message)
//   quinsely-ipc://localhost/channel/<id>/close
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quinsely::shell::gtk {

struct IpcRoute {
    enum class Kind { Invoke, Poll, Close };
    Kind kind = Kind::Invoke;
    std::string command;        // Invoke
    std::uint64_t channel = 0;  // Poll, Close
};

// None for any other URL (another host, path or a malformed part).
std::optional<IpcRoute> parse_ipc_route(std::string_view url);

}  // namespace quinsely::shell::gtk
