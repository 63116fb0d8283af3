// A headless Wayland desktop of its own for tests: sway on the pixman
// renderer with one 1920x1080 output, PipeWire with its PulseAudio server,
// and the desktop portal with its wlroots backend, all under a private
// runtime folder, HOME and session bus. sway refuses to run as root, so a
// root test runs the desktop (and whatever talks to it) as an unprivileged
// user it creates; `skip_reason` tells why a machine cannot have one. A
// desktop whose programs are there but do not come up fails the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quinsely::testing {

class WaylandSession {
  public:
    // The compositor and portal backend the desktop runs: sway with
    // xdg-desktop-portal-wlr, or GNOME Shell (headless, one 1280x720 virtual
    // monitor, a stand-in system bus) with xdg-desktop-portal-gnome, whose
    // share dialog a test answers through AT-SPI.
    enum class Kind { Sway, Gnome };
    explicit WaylandSession(Kind kind);
    // `outputs` 1: HEADLESS-1 at 1920x1080; 2: also HEADLESS-2 at 1280x720,
    // right of the first, where windows of app id
    // "quinsely-wayland-probe-blue" open.
    explicit WaylandSession(int outputs = 1);
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    // Why no desktop could be started (for one that did not come up: what
    // each of its programs is doing and last said); empty once it runs.
    const std::string& skip_reason() const { return skip_reason_; }

    // Starts `program` inside the session as its user.
    std::unique_ptr<ChildProcess> start(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& extra_env = {});
    // `file` as the session's user can reach it: itself, or a copy of it in
    // the session's folder where the user cannot (a build folder under /root).
    std::filesystem::path reachable(const std::filesystem::path& file);

    // A file the chooser appends one line to each time the portal asks it
    // which output to share (the "picker").
    std::filesystem::path picker_log() const { return root_ / "picker.log"; }
    int picker_runs() const;
    // The output the picker answers with from now on (as a user would pick it).
    void pick_output(const std::string& name);

    // Ends (SIGKILL) the session's processes whose program is `program`;
    // how many there were.
    int kill_program(const std::filesystem::path& program);
    // A file both halves of a test see, for handing signals between them.
    std::filesystem::path shared_file(const std::string& name) const { return root_ / name; }

  private:
    bool prepare(int outputs);
    bool user_can_read(const std::filesystem::path& file);
    bool launch_desktop();
    bool launch_gnome();
    // The sanitizers' options and the plugin registry for the session's programs.
    void prepare_environment();
    bool start_pipewire();  // with WirePlumber and the PulseAudio server
    bool pulse_answers();
    // Starts the desktop portal with its backend; true once both are on the bus.
    bool start_portal(const std::filesystem::path& backend, const std::string& backend_name,
                      const std::map<std::string, std::string>& backend_env = {});
    bool bus_name_owned(const std::string& name);  // waits until `name` has an owner
    // GNOME Shell 43 starts some programs (ibus-daemon, at every start) through
    // a fork whose child runs the shell's JavaScript before its exec. When
    // another of the shell's threads held a lock at the fork, more likely on a
    // busy machine, the child waits on it for ever, and the shell waits for the
    // child with its main loop stopped: nothing of the desktop answers again.
    // Ends such children, so the shell goes on as if that program had failed
    // to start.
    void end_stuck_forks();
    std::map<std::string, std::string> environment() const;
    // Starts one of the desktop's programs, kept until the session ends.
    ChildProcess& start_daemon(const std::filesystem::path& program,
                               const std::vector<std::string>& args = {},
                               const std::map<std::string, std::string>& extra_env = {});
    // Ends the start: the desktop cannot be used. The test fails with `what`
    // and what each of the session's programs is doing and last said.
    void fail(const std::string& what);
    std::string programs_report();
    void end_session_processes();
    // The session's processes (those whose runtime folder is the session's).
    std::vector<pid_t> session_processes() const;

    std::string skip_reason_;
    std::optional<uid_t> uid_;  // the user the session runs as (none: this process's)
    gid_t gid_ = 0;
    std::filesystem::path root_;  // the runtime folder; HOME is inside
    std::string wayland_display_;
    std::string registry_;
    std::map<std::string, std::string> sanitizer_env_;
    int outputs_ = 1;
    pid_t shell_ = 0;  // GNOME Shell's process
    Kind kind_ = Kind::Sway;
    struct Daemon {
        std::filesystem::path program;
        std::unique_ptr<ChildProcess> process;
    };
    std::vector<Daemon> daemons_;
};

}  // namespace quinsely::testing
