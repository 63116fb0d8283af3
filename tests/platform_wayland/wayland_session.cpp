/*
 * Builds and tears down a private headless Wayland desktop for tests, run either by sway with the
 * wlroots portal backend or by GNOME Shell with its own backend. prepare checks the programs,
 * picks an unprivileged user when run as root, and writes a temporary runtime folder with the sway
 * config, a chooser script and the portal's config. launch_desktop or launch_gnome then start the
 * buses, compositor, PipeWire and portal in order, each waiting on a socket, a log line or a bus
 * name before the next. Every program goes through start, which runs it with only environment()'s
 * variables, so each one carries the session's XDG_RUNTIME_DIR. session_processes finds processes
 * by that variable, so killing, reporting and teardown also reach programs the bus started. A
 * failed step calls fail, which records a report of every program and fails the test; the
 * destructor kills everything and removes the folder.
 */
#include "wayland_session.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/wait.hpp"

namespace quinsely::testing {
namespace {

using namespace std::chrono_literals;

// The account created with useradd when the tests run as root, and reused on later runs.
constexpr const char* kUser = "quinsely-wl-test";

bool have(const char* path) {
    // access checks against the real ids, so this asks whether the runner itself can execute the
    // path.
    return ::access(path, X_OK) == 0;
}

// Creates the parent folders first, so a nested path such as home/.config/... can be written at
// once; an existing file is truncated.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// lchown changes symbolic links themselves instead of what they point to; the root folder is
// changed with chown.
void chown_tree(const std::filesystem::path& root, uid_t uid, gid_t gid) {
    ::chown(root.c_str(), uid, gid);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        ::lchown(entry.path().c_str(), uid, gid);
    }
}

// cmdline holds the arguments separated by NUL bytes, so splitting on '\0' gives argv, with the
// program as started at the front; an empty text gives no arguments.
std::vector<std::string> arguments_of(pid_t pid) {
    std::vector<std::string> arguments;
    std::istringstream all(read_file("/proc/" + std::to_string(pid) + "/cmdline"));
    for (std::string argument; std::getline(all, argument, '\0');) arguments.push_back(argument);
    return arguments;
}

// What /proc tells of a process: enough to tell a busy program from a stuck one.
struct ProcessStatus {
    char state = '?';  // R running, S sleeping, D in the disk, T stopped, ...
    pid_t parent = 0;
    int threads = 0;
    std::string waits_in;  // the kernel function a sleeping process waits in
    std::filesystem::path executable;
};

std::optional<ProcessStatus> status_of(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    const auto stat = read_file(proc / "stat");
    // The process name sits in parentheses and may itself contain ") ", so the last ") " marks its
    // end. For "123 (gnome-shell) S 1 ..." the fields after it give state 'S' and parent 1.
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) return std::nullopt;
    ProcessStatus status;
    std::istringstream fields(stat.substr(close + 2));
    if (!(fields >> status.state >> status.parent)) return std::nullopt;
    std::istringstream lines(read_file(proc / "status"));
    for (std::string line; std::getline(lines, line);) {
        // "Threads:" is 8 characters long, so atoi reads the number after it and skips the tab
        // before it.
        if (line.starts_with("Threads:")) status.threads = std::atoi(line.c_str() + 8);
    }
    // wchan reads "0" when the process waits in no kernel function; only a real name is kept.
    if (const auto wchan = read_file(proc / "wchan"); wchan != "0") status.waits_in = wchan;
    std::error_code error;
    // The error_code keeps an unreadable exe link, such as another user's process, from throwing;
    // executable is then left empty.
    status.executable = std::filesystem::read_symlink(proc / "exe", error);
    return status;
}

// Gives a short text such as "state S in futex_wait_queue", or "gone" once /proc no longer
// describes the process.
std::string state_of(pid_t pid) {
    const auto status = status_of(pid);
    if (!status) return "gone";
    std::string state = std::string("state ") + status->state;
    if (!status->waits_in.empty()) state += " in " + status->waits_in;
    return state;
}

// The last lines a program wrote, for a report on one line.
std::string last_lines(const std::string& text, std::size_t count = 4) {
    std::vector<std::string> lines;
    std::istringstream all(text);
    for (std::string line; std::getline(all, line);) {
        // Blank lines are dropped, so a trailing newline does not use up one of the count slots.
        if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
    }
    std::string said;
    // Starts count lines before the end when there are more. For the lines "a", "", "b" and count
    // 4, the result is "a | b" in quotes, with each line cut to 300 characters.
    for (auto line = lines.size() > count ? lines.end() - count : lines.begin();
         line != lines.end(); ++line) {
        said += (said.empty() ? "" : " | ") + line->substr(0, 300);
    }
    return said.empty() ? "nothing" : "\"" + said + "\"";
}

}  // namespace

WaylandSession::WaylandSession(int outputs) : outputs_(outputs) {
    // If either step fails, skip_reason_ is set and whatever did start is killed; root_ is left
    // for the destructor to remove.
    if (!prepare(outputs) || !launch_desktop()) end_session_processes();
}

WaylandSession::WaylandSession(Kind kind) : kind_(kind) {
    if (kind == Kind::Sway) {
        if (!prepare(1) || !launch_desktop()) end_session_processes();
        return;
    }
    // GNOME's own programs are checked first. prepare then also requires sway and the wlroots
    // backend, so a GNOME session needs those installed too.
    for (const char* program : {"/usr/bin/gnome-shell", "/usr/libexec/xdg-desktop-portal-gnome"}) {
        if (!have(program)) {
            skip_reason_ = std::string(program) + " is not installed";
            return;
        }
    }
    if (!prepare(1) || !launch_gnome()) end_session_processes();
}

WaylandSession::~WaylandSession() {
    // Kills first, so no program is still writing into the folder while it is removed; errors
    // during removal are ignored.
    end_session_processes();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

// Fixed order: check the programs, choose the user, make the folder, write the files, then chmod
// and chown last so every file written belongs to the session's user.
bool WaylandSession::prepare(int outputs) {
    for (const char* program :
         {"/usr/bin/sway", "/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse",
          "/usr/bin/dbus-daemon", "/usr/libexec/xdg-desktop-portal",
          "/usr/libexec/xdg-desktop-portal-wlr"}) {
        if (!have(program)) {
            skip_reason_ = std::string(program) + " is not installed";
            return false;
        }
    }
    if (::getuid() == 0) {
        // sway will not run as root: a user of the tests' own runs the session.
        if (!::getpwnam(kUser)) {
            // useradd's result is only used for its error text. Success is judged by looking the
            // user up again, which also covers a user that was already made by someone else.
            const auto made = run_process(
                "/usr/sbin/useradd",
                {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser});
            if (!::getpwnam(kUser)) {
                skip_reason_ = "no unprivileged user could be made for the desktop: " + made.err;
                return false;
            }
        }
        const passwd* user = ::getpwnam(kUser);
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
    }
    // mkdtemp fills in the Xs in place, so the buffer becomes the new folder's path.
    char pattern[] = "/tmp/quinsely-wayland-XXXXXX";
    if (!::mkdtemp(pattern)) {
        skip_reason_ = "no runtime folder";
        return false;
    }
    root_ = pattern;
    const auto config = root_ / "home/.config";
    // HEADLESS-2 is placed at x 1920, the width of HEADLESS-1, so it sits directly to the right of
    // it.
    std::string sway_config = "output HEADLESS-1 mode 1920x1080@60Hz position 0 0\n";
    if (outputs > 1) {
        // The blue probe window goes to the second output.
        sway_config +=
            "output HEADLESS-2 mode 1280x720@60Hz position 1920 0\n"
            "workspace 1 output HEADLESS-1\nworkspace 2 output HEADLESS-2\n"
            "assign [app_id=\"quinsely-wayland-probe-blue\"] workspace 2\n";
    }
    write_file(root_ / "sway.conf", sway_config);
    // The chooser stands for the picker: it notes each question and answers
    // with the output a user would pick (the first unless told otherwise).
    write_file(root_ / "picked-output", "HEADLESS-1\n");
    // The script appends "asked" to the picker log and prints picked-output. It reads that file on
    // every run, so pick_output changes the answers that follow.
    write_file(root_ / "chooser", "#!/bin/sh\necho asked >> '" + picker_log().string() +
                                      "'\ncat '" + (root_ / "picked-output").string() + "'\n");
    ::chmod((root_ / "chooser").c_str(), 0755);
    write_file(config / "xdg-desktop-portal-wlr/config",
               "[screencast]\nchooser_type=simple\nchooser_cmd=" + (root_ / "chooser").string() +
                   "\nmax_fps=30\n");
    // Created empty so picker_runs starts from zero and the file is included in the chown below.
    write_file(picker_log(), "");
    ::chmod(root_.c_str(), 0700);
    // uid_ is only set when running as root; otherwise the files stay the runner's.
    if (uid_) chown_tree(root_, *uid_, gid_);
    return true;
}

// Built afresh on each call, so values set later during start-up (wayland_display_, registry_,
// sanitizer options) reach only the programs started after them.
std::map<std::string, std::string> WaylandSession::environment() const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"XDG_RUNTIME_DIR", root_.string()},
        {"XDG_CONFIG_HOME", (root_ / "home/.config").string()},
        {"XDG_DATA_HOME", (root_ / "home/.local/share").string()},
        {"XDG_CACHE_HOME", (root_ / "home/.cache").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "bus").string()},
        {"XDG_SESSION_TYPE", "wayland"},
        {"LANG", "C.UTF-8"},
    };
    if (kind_ == Kind::Gnome) {
        env["XDG_CURRENT_DESKTOP"] = "GNOME";
        env["XDG_SESSION_DESKTOP"] = "gnome";
        env["LIBGL_ALWAYS_SOFTWARE"] = "1";
        env["GSETTINGS_BACKEND"] = "memory";
        // gnome-shell will not start without a system bus: a private one stands in.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (root_ / "system_bus").string();
    } else {
        env["XDG_CURRENT_DESKTOP"] = "sway";
        env["WLR_BACKENDS"] = "headless";
        // Matches the number of outputs the sway config describes, for example 2 for HEADLESS-1
        // and HEADLESS-2.
        env["WLR_HEADLESS_OUTPUTS"] = std::to_string(outputs_);
        env["WLR_LIBINPUT_NO_DEVICES"] = "1";
        env["WLR_RENDERER"] = "pixman";
    }
    // Set only once the compositor's socket has been found; the bus and the compositor itself
    // start without it.
    if (!wayland_display_.empty()) env["WAYLAND_DISPLAY"] = wayland_display_;
    // Always set, even while registry_ is still empty before prepare_environment has run.
    env["GST_REGISTRY"] = registry_;
    // Applied last, so the runner's sanitizer options win over any earlier entry of the same name.
    for (const auto& [name, value] : sanitizer_env_) env[name] = value;
    return env;
}

std::unique_ptr<ChildProcess> WaylandSession::start(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& extra_env) {
    auto env = environment();
    // Per-program variables override the session's ones of the same name.
    for (const auto& [name, value] : extra_env) env[name] = value;
    // A clean environment: nothing of the runner's desktop leaks in.
    std::vector<std::string> command;
    // As root: setpriv switches the real and effective uid and gid and drops extra groups, then
    // env -i clears the environment. For example: setpriv --reuid=999 --regid=999 --clear-groups
    // -- /usr/bin/env -i HOME=... program args.
    if (uid_) {
        command = {"--reuid=" + std::to_string(*uid_),
                   "--regid=" + std::to_string(gid_),
                   "--clear-groups",
                   "--",
                   "/usr/bin/env",
                   "-i"};
    } else {
        command = {"-i"};
    }
    // The map is sorted, so the variables appear in name order before the program.
    for (const auto& [name, value] : env) command.push_back(name + "=" + value);
    command.push_back(program.string());
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(uid_ ? "/usr/bin/setpriv" : "/usr/bin/env", command);
}

// Needs root_ from prepare, and it starts probe programs through user_can_read, so it runs before
// any daemon.
void WaylandSession::prepare_environment() {
    // A sanitizer build's options, with its suppressions where the user can read them.
    for (const char* name : {"LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (!value) continue;
        std::string options = value;
        constexpr std::string_view kKey = "suppressions=";
        // Only the first suppressions= value is rewritten; its path ends at the next ':'. In
        // "detect_leaks=1:suppressions=/root/b/s.supp:x=1", "/root/b/s.supp" is replaced by its
        // reachable path.
        if (const auto at = options.find(kKey); at != std::string::npos) {
            const auto from = at + kKey.size();
            const auto end = options.find(':', from);
            const std::string file =
                options.substr(from, end == std::string::npos ? std::string::npos : end - from);
            options.replace(from, file.size(), reachable(file).string());
        }
        sanitizer_env_[name] = options;
    }
    // The tests' shared plugin registry where the user may read it, else one of its own.
    registry_ = (root_ / "home/gst-registry.bin").string();
    // Readability is tested as the session's user, not as the runner.
    if (const char* shared = std::getenv("GST_REGISTRY"); shared && user_can_read(shared)) {
        registry_ = shared;
    }
}

ChildProcess& WaylandSession::start_daemon(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& extra_env) {
    // The ChildProcess lives on the heap, so the returned reference stays valid even when later
    // push_backs move the vector's elements.
    daemons_.push_back({program, start(program, args, extra_env)});
    return *daemons_.back().process;
}

bool WaylandSession::start_pipewire() {
    start_daemon("/usr/bin/pipewire");
    // The pipewire-0 socket in the runtime folder shows PipeWire is up. WirePlumber and the
    // PulseAudio server are not waited for here; pulse_answers checks the latter.
    if (!wait_until([&] { return std::filesystem::exists(root_ / "pipewire-0"); })) {
        fail("PipeWire did not start");
        return false;
    }
    start_daemon("/usr/bin/wireplumber");
    start_daemon("/usr/bin/pipewire-pulse");
    return true;
}

bool WaylandSession::bus_name_owned(const std::string& name) {
    // Asks the bus every 100ms for up to 90s, and each gdbus call may take up to 30s. The reply
    // text contains true once the name has an owner.
    const bool owned = wait_until(
        [&] {
            // shell_ is only set for GNOME; clearing stuck forks here keeps a hung shell from
            // stalling the wait.
            if (shell_ > 0) end_stuck_forks();
            const auto answer =
                start("/usr/bin/gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus",
                                         "--object-path", "/org/freedesktop/DBus", "--method",
                                         "org.freedesktop.DBus.NameHasOwner", name})
                    ->wait(30s);
            return answer.out.find("true") != std::string::npos;
        },
        90s, 100ms);
    if (!owned) fail(name + " did not come on the session bus");
    return owned;
}

bool WaylandSession::start_portal(const std::filesystem::path& backend,
                                  const std::string& backend_name,
                                  const std::map<std::string, std::string>& backend_env) {
    // Started by hand, with this session's environment, and the backend on
    // the bus before the portal starts: the portal calls its backend while it
    // starts, and a call to a name nobody owns yet has the bus start a second
    // copy, with the bus's environment, that takes the name or makes this
    // one quit.
    start_daemon(backend, {}, backend_env);
    if (!bus_name_owned(backend_name)) return false;
    start_daemon("/usr/libexec/xdg-desktop-portal");
    return bus_name_owned("org.freedesktop.portal.Desktop");
}

void WaylandSession::end_stuck_forks() {
    // A shell that has gone means there is nothing to compare its children against.
    const auto shell = status_of(shell_);
    if (!shell) return;
    for (const pid_t pid : session_processes()) {
        // Still the shell's program, one thread, asleep on a futex: no thread
        // is left to wake it.
        const auto child = status_of(pid);
        // A child that has not yet exec'd still shows the shell's executable. Only a child that
        // also has one thread and sleeps on a futex is killed, and a message is printed only when
        // the kill succeeded.
        if (child && child->parent == shell_ && child->executable == shell->executable &&
            child->threads == 1 && child->state == 'S' && child->waits_in.starts_with("futex") &&
            ::kill(pid, SIGKILL) == 0) {
            std::cout << "gnome-shell's child " << pid
                      << " hung between its fork and its program's start: ended\n";
        }
    }
}

bool WaylandSession::pulse_answers() {
    // The PulseAudio server's socket, pulse/native in the runtime folder, shows it is accepting
    // connections.
    if (wait_until([&] { return std::filesystem::exists(root_ / "pulse/native"); })) return true;
    fail("PipeWire's PulseAudio server did not start");
    return false;
}

// Order: environment, session bus, sway, PipeWire, then the portal. The portal's backend needs
// both the bus and WAYLAND_DISPLAY, which is only known once sway's socket is found.
bool WaylandSession::launch_desktop() {
    prepare_environment();
    const auto bus = root_ / "bus";
    start_daemon("/usr/bin/dbus-daemon",
                 {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()});
    if (!wait_until([&] { return std::filesystem::exists(bus); })) {
        fail("the session bus did not start");
        return false;
    }
    start_daemon("/usr/bin/sway", {"-c", (root_ / "sway.conf").string()});
    const bool up = wait_until([&] {
        // The first wayland-N socket found, skipping its .lock file, becomes WAYLAND_DISPLAY for
        // the programs started after it.
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("wayland-") && !name.ends_with(".lock")) {
                wayland_display_ = name;
                return true;
            }
        }
        return false;
    });
    if (!up) {
        fail("sway did not start");
        return false;
    }
    if (!start_pipewire()) return false;
    // The preload shim is given to the backend only, not to the portal.
    return start_portal("/usr/libexec/xdg-desktop-portal-wlr",
                        "org.freedesktop.impl.portal.desktop.wlr",
                        {{"LD_PRELOAD", QUINSELY_PORTAL_SHIM}}) &&
           pulse_answers();
}

bool WaylandSession::launch_gnome() {
    prepare_environment();
    // Both daemons run with the session configuration; the one at system_bus serves as the system
    // bus.
    for (const char* bus : {"bus", "system_bus"}) {
        start_daemon("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile",
                                              "--address=unix:path=" + (root_ / bus).string()});
    }
    if (!wait_until([&] {
            return std::filesystem::exists(root_ / "bus") &&
                   std::filesystem::exists(root_ / "system_bus");
        })) {
        fail("the buses did not start");
        return false;
    }
    if (!start_pipewire()) return false;
    auto& shell = start_daemon("/usr/bin/gnome-shell", {"--headless", "--wayland", "--no-x11",
                                                        "--virtual-monitor", "1280x720"});
    // Recorded at once, so end_stuck_forks can already act during the wait that follows.
    shell_ = shell.pid();
    // Up once its start-up has run (its Wayland socket comes earlier), with
    // no program start left hanging in it on the way.
    if (!wait_until(
            [&] {
                end_stuck_forks();
                return shell.err_so_far().find("GNOME Shell started") != std::string::npos;
            },
            60s, 50ms)) {
        fail("gnome-shell did not start");
        return false;
    }
    // The name is fixed here rather than scanned for as it is with sway.
    wayland_display_ = "wayland-0";
    return start_portal("/usr/libexec/xdg-desktop-portal-gnome",
                        "org.freedesktop.impl.portal.desktop.gnome") &&
           pulse_answers();
}

bool WaylandSession::user_can_read(const std::filesystem::path& file) {
    // Without a separate user, access with this process's own ids answers directly; otherwise test
    // -r runs as the user, and exit status 0 means readable.
    if (!uid_) return ::access(file.c_str(), R_OK) == 0;
    auto probe = start("/usr/bin/test", {"-r", file.string()});
    return probe->wait().exit_status == 0;
}

std::filesystem::path WaylandSession::reachable(const std::filesystem::path& file) {
    // Copies are named by file name under programs, and an existing copy is returned before
    // anything else is checked.
    const auto copy = root_ / "programs" / file.filename();
    if (std::filesystem::exists(copy)) return copy;
    if (user_can_read(file)) return file;
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
    // The programs folder and its content are given to the user, so the copy can be read as that
    // user.
    if (uid_) chown_tree(copy.parent_path(), *uid_, gid_);
    return copy;
}

int WaylandSession::picker_runs() const {
    std::ifstream log(picker_log());
    int lines = 0;
    // One line per chooser run, since the script appends one line each time it is asked.
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
}

void WaylandSession::pick_output(const std::string& name) {
    const auto file = root_ / "picked-output";
    write_file(file, name + "\n");
    // Keeps the file owned by the session's user when the runner is root.
    if (uid_) ::chown(file.c_str(), *uid_, gid_);
}

int WaylandSession::kill_program(const std::filesystem::path& program) {
    int killed = 0;
    for (const pid_t pid : session_processes()) {
        const auto arguments = arguments_of(pid);
        // Matches argv[0] exactly against the path as given. Only kills that succeed are counted.
        if (!arguments.empty() && arguments.front() == program.string() &&
            ::kill(pid, SIGKILL) == 0) {
            ++killed;
        }
    }
    return killed;
}

void WaylandSession::fail(const std::string& what) {
    // The lambda is needed because FAIL() returns from the function it is in; inside the lambda it
    // only returns from the lambda, and this method then returns so its caller can return false.
    skip_reason_ = what + programs_report();
    // A fatal failure: the test's body does not run on a desktop that is not there.
    [&] { FAIL() << "the test desktop did not come up: " << skip_reason_; }();
}

std::string WaylandSession::programs_report() {
    std::string report = "\nthe session's programs:";
    std::vector<pid_t> started;
    for (auto& [program, process] : daemons_) {
        started.push_back(process->pid());
        // A program still running shows its state and the last lines it wrote to stderr, or to
        // stdout when stderr is empty.
        if (process->running()) {
            const auto said = process->err_so_far();
            report += fmt::format("\n  {} still runs ({}), last said {}", program.string(),
                                  state_of(process->pid()),
                                  last_lines(said.empty() ? process->out_so_far() : said));
            continue;
        }
        // A program that has ended is reaped, which gives its signal or exit status and its
        // output.
        const auto ended = process->wait();
        report += fmt::format("\n  {} {}, last said {}", program.string(),
                              ended.signal ? fmt::format("was killed by signal {}", ended.signal)
                                           : fmt::format("ended with status {}", ended.exit_status),
                              last_lines(ended.err.empty() ? ended.out : ended.err));
    }
    // What they started (the buses' services write to the bus's output, above).
    for (const pid_t pid : session_processes()) {
        // Processes started here were reported above; the rest were started by the bus or by a
        // daemon, and are shown with their parent's program.
        if (std::ranges::find(started, pid) != started.end()) continue;
        const auto arguments = arguments_of(pid);
        const auto status = status_of(pid);
        const auto parent = status ? arguments_of(status->parent) : std::vector<std::string>{};
        report += fmt::format("\n  {} (started by {}) still runs ({})",
                              arguments.empty() ? "?" : arguments.front(),
                              parent.empty() ? "?" : parent.front(), state_of(pid));
    }
    return report;
}

void WaylandSession::end_session_processes() {
    daemons_.clear();  // kills and reaps the ones started here
    // Catches what the bus or the daemons started, which daemons_ does not hold.
    for (const pid_t pid : session_processes()) ::kill(pid, SIGKILL);
}

// Every process of the session, the bus's activated services included: those
// whose runtime folder is this session's.
std::vector<pid_t> WaylandSession::session_processes() const {
    std::vector<pid_t> found;
    // Before a folder exists there is no marker to look for, so teardown finds nothing to kill.
    if (root_.empty()) return found;
    const std::string marker = "XDG_RUNTIME_DIR=" + root_.string();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        // Only the numeric entries under /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto all = read_file(entry.path() / "environ");
        std::size_t at = 0;
        while (at < all.size()) {
            const auto end = all.find('\0', at);
            // The whole entry has to equal the marker, so a folder whose path only starts with
            // root_'s path does not match.
            if (all.compare(at, end == std::string::npos ? std::string::npos : end - at, marker) ==
                0) {
                found.push_back(std::stoi(name));
                break;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return found;
}

}  // namespace quinsely::testing
