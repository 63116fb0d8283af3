// A live view of the Wayland compositor: its outputs (wl_output, with
// xdg-output's name and layout where offered) and, on compositors that offer
// wlroots' foreign-toplevel management, its windows with title, app id and
// whether each is the active one. One connection, dispatched by a thread of
// its own; readers get copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "platform/desktop_model.hpp"

namespace quinsely::platform::wayland {

struct Output {
    std::uint32_t id = 0;  // the compositor's global name, stable for the session
    std::string name;      // "HEADLESS-1", "eDP-1" (empty until told)
    std::string make;      // the monitor's maker and model, as the compositor tells them
    std::string model;
    std::uint32_t width = 0;  // the current mode, in pixels
    std::uint32_t height = 0;
    Rect frame;  // position and size in the desktop's layout
};

struct Toplevel {
    std::uint32_t id = 0;  // ours, stable while the window lives
    std::string title;
    std::string app_id;
    bool activated = false;
    bool minimized = false;
};

// What users know the output by: its monitor's make and model where the
// compositor gives them, with the output's name; else that name alone.
std::string display_name(const Output& output);

class Compositor {
  public:
    // Connects to $WAYLAND_DISPLAY (or `name`) and reads the first state.
    static Result<std::unique_ptr<Compositor>> connect(std::optional<std::string> name = {});
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    std::vector<Output> outputs() const;
    // Whether the compositor tells other clients about its windows.
    bool lists_windows() const;
    // In the order the compositor announced them.
    std::vector<Toplevel> toplevels() const;

    struct State;

  private:
    explicit Compositor(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace quinsely::platform::wayland
