/*
 * Defines the wl_interface tables that libwayland uses to marshal requests and decode events, by
 * index, for xdg-output and foreign-toplevel management. Each message pairs a name with a
 * signature string and with one type slot per argument. In the signature, a leading digit is the
 * version the message appeared in, n is a new object, o an object, ? nullable, s a string, i an
 * int and a an array. The request numbers in protocols.hpp and the listener slot orders in
 * compositor.cpp depend on the order of these arrays.
 */
#include "platform/wayland/protocols.hpp"

#include <wayland-client-protocol.h>

namespace quinsely::platform::wayland {
namespace {

// Argument interfaces, one slot per argument of each message that has any.
const wl_interface* get_xdg_output_types[] = {&xdg_output_interface, &wl_output_interface};
// Each types array gives interfaces in argument order; arguments that are not objects get nullptr.
const wl_interface* new_toplevel_types[] = {&toplevel_handle_interface};
const wl_interface* seat_types[] = {&wl_seat_interface};
// set_rectangle takes a surface followed by four ints, so only the first slot names an interface.
const wl_interface* rectangle_types[] = {&wl_surface_interface, nullptr, nullptr, nullptr, nullptr};
const wl_interface* output_types[] = {&wl_output_interface};
const wl_interface* parent_types[] = {&toplevel_handle_interface};
// Two null slots cover every message whose arguments are not objects; the longest such message has
// two arguments.
const wl_interface* no_types[] = {nullptr, nullptr};

const wl_message xdg_output_manager_requests[] = {
    {"destroy", "", no_types},
    {"get_xdg_output", "no", get_xdg_output_types},
};

const wl_message xdg_output_requests[] = {
    {"destroy", "", no_types},
};
const wl_message xdg_output_events[] = {
    {"logical_position", "ii", no_types},
    {"logical_size", "ii", no_types},
    {"done", "", no_types},
    {"name", "2s", no_types},
    {"description", "2s", no_types},
};

const wl_message toplevel_manager_requests[] = {
    {"stop", "", no_types},
};
const wl_message toplevel_manager_events[] = {
    {"toplevel", "n", new_toplevel_types},
    {"finished", "", no_types},
};

const wl_message toplevel_handle_requests[] = {
    {"set_maximized", "", no_types},
    {"unset_maximized", "", no_types},
    {"set_minimized", "", no_types},
    {"unset_minimized", "", no_types},
    {"activate", "o", seat_types},
    {"close", "", no_types},
    {"set_rectangle", "oiiii", rectangle_types},
    {"destroy", "", no_types},
    {"set_fullscreen", "2?o", output_types},
    {"unset_fullscreen", "2", no_types},
};
const wl_message toplevel_handle_events[] = {
    {"title", "s", no_types},
    {"app_id", "s", no_types},
    {"output_enter", "o", output_types},
    {"output_leave", "o", output_types},
    {"state", "a", no_types},
    {"done", "", no_types},
    {"closed", "", no_types},
    {"parent", "3?o", parent_types},
};

template <typename T, int N>
constexpr int count(T (&)[N]) {
    return N;
}

}  // namespace

// The manager declares no events.
const wl_interface xdg_output_manager_interface = {
    "zxdg_output_manager_v1",    3, count(xdg_output_manager_requests),
    xdg_output_manager_requests, 0, nullptr};
const wl_interface xdg_output_interface = {"zxdg_output_v1",           3,
                                           count(xdg_output_requests), xdg_output_requests,
                                           count(xdg_output_events),   xdg_output_events};
const wl_interface toplevel_manager_interface = {
    "zwlr_foreign_toplevel_manager_v1", 3,
    count(toplevel_manager_requests),   toplevel_manager_requests,
    count(toplevel_manager_events),     toplevel_manager_events};
const wl_interface toplevel_handle_interface = {
    "zwlr_foreign_toplevel_handle_v1", 3,
    count(toplevel_handle_requests),   toplevel_handle_requests,
    count(toplevel_handle_events),     toplevel_handle_events};

}  // namespace quinsely::platform::wayland
