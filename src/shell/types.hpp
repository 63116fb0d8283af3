// Plain values exchanged between the application and the shell: images,
// window settings, events, menus, tray, notifications and command replies.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quinsely::shell {

// Straight (not premultiplied) RGBA pixels, rows packed.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct WindowConfig {
    std::string label;
    std::string url;  // an external URL, already parsed by the caller
    std::string title;
    double width = 800;  // inner size, logical pixels
    double height = 600;
    bool resizable = true;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool focused = true;
};

// A window event as the window-event handler sees it. Only a close request can
// be cancelled; the backend closes the window when no handler prevents it.
class WindowEvent {
  public:
    enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };

    explicit WindowEvent(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

  private:
    Kind kind_;
    bool close_prevented_ = false;
};

// A run event as the run-event handler sees it.
class RunEvent {
  public:
    enum class Kind {
        Ready,          // the event loop runs; the setup step has just returned successfully
        ExitRequested,  // `exit(code)` (code set) or the shell's own quit request (no code)
        Exit,           // the loop is about to end; states are released right after
        Reopen,         // the application was started again while it runs (no links)
    };

    static RunEvent ready() { return RunEvent(Kind::Ready, std::nullopt); }
    static RunEvent exit_requested(std::optional<int> code) {
        return RunEvent(Kind::ExitRequested, code);
    }
    static RunEvent exit() { return RunEvent(Kind::Exit, std::nullopt); }
    static RunEvent reopen() { return RunEvent(Kind::Reopen, std::nullopt); }

    Kind kind() const { return kind_; }
    // The exit code of an `ExitRequested`, none for the shell's own request.
    std::optional<int> exit_code() const { return code_; }
    void prevent_exit() { exit_prevented_ = true; }
    bool exit_prevented() const { return exit_prevented_; }

  private:
    RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}
    Kind kind_;
    std::optional<int> code_;
    bool exit_prevented_ = false;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;  // e.g. "CmdOrCtrl+Q"; none = no shortcut
    // A standard action the backend implements itself (copy, paste, quit, ...);
    // empty for items whose choice reaches the menu-event handler.
    std::string role;
};

struct Submenu {
    std::string text;
    std::vector<MenuItem> items;
};

struct Menu {
    std::vector<MenuItem> items;    // tray menus: flat items
    std::vector<Submenu> submenus;  // application menus: one submenu per menu title
};

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };

    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

class AppHandle;
using MenuEventHandler = std::function<void(AppHandle&, const std::string& item_id)>;
using TrayEventHandler = std::function<void(AppHandle&, const TrayEvent&)>;

struct TrayConfig {
    std::string id = "main";  // the shell's default tray identifier
    Image icon;
    Menu menu;
    std::optional<std::string> tooltip;
    MenuEventHandler on_menu_event;
    TrayEventHandler on_tray_event;
};

struct Notification {
    std::string title;
    std::string body;
    std::optional<std::string> action_type_id;
    std::map<std::string, std::string> extra;
};

// What a native command answers to the page.
class Reply {
  public:
    enum class Kind { Json, Raw, Error };

    // `json_text` must be one JSON value.
    static Reply json_text(std::string json_text);
    static Reply json(const nlohmann::json& value);
    static Reply json(const nlohmann::ordered_json& value);
    static Reply null();
    static Reply raw(std::vector<std::uint8_t> bytes);
    // The page's promise rejects with this text (sent as a JSON string).
    static Reply error(std::string text);

    Kind kind() const { return kind_; }
    bool is_error() const { return kind_ == Kind::Error; }
    // The JSON text of a `Json` reply, or the error rendered as a JSON string.
    const std::string& json_text() const { return text_; }
    // The plain text of an `Error` reply.
    const std::string& error_text() const { return error_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

  private:
    Reply(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string text_;
    std::string error_;
    std::vector<std::uint8_t> bytes_;
};

// How `App::run` ended.
struct RunOutcome {
    int exit_code = 0;
    bool restart = false;  // the caller re-executes the program
    // "Failed to setup app: {}" when the setup step failed; the caller prints it
    // and ends the process.
    std::optional<std::string> setup_error;
};

}  // namespace quinsely::shell
