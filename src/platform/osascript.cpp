/*
 * Runs osascript as a child process whose standard output goes into a pipe, reads that pipe and
 * then waits for the child, both under one deadline, and turns how the child ended into a result.
 * The child gets a process group of its own, so a time-out can send SIGKILL to the whole group
 * before the child is reaped. Output is kept up to kOsascriptMaxOutput bytes, and reading goes on
 * past that limit, so the child can keep writing until it closes its output.
 */
#include "platform/osascript.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/error.hpp"
#include "util/unique_fd.hpp"

// Passed to posix_spawnp so the child inherits the agent's environment.
extern char** environ;

namespace quinsely::platform {
namespace {

constexpr const char* kProgram = "osascript";

using Fd = util::UniqueFd;

// Pairs the init and destroy calls of the spawn file actions and attributes, so every return from
// run_osascript releases them. Copying is deleted because a copy would destroy the same structures
// twice.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Waits for the child; its wait status, or -1 when it cannot be had.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// The child's wait status once it has ended, or none at the deadline (a child
// can close its output long before it ends).
std::optional<int> reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    // Polls with WNOHANG every 2 ms. A waitpid failure other than EINTR comes back as -1, which
    // the caller reports as "could not be waited for".
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

Result<std::string> run_osascript(std::string_view script, std::chrono::milliseconds timeout) {
    int ends[2];
    // O_CLOEXEC closes both ends in the child on exec. The write end reaches the child only as
    // descriptor 1, because dup2 clears close-on-exec on the new descriptor.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return fail(
            fmt::format("osascript could not be started: {}", media_engine::os_error_text(errno)));
    }
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);

    SpawnSetup setup;
    // Child descriptors: 0 and 2 on /dev/null, and 1 on the pipe's write end.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // A group of its own, so a time-out also ends whatever the script started;
    // default signal handling whatever the agent has set up.
    sigset_t no_signals;
    // An empty mask keeps the child from inheriting blocked signals, and SIGPIPE goes back to
    // default in case the agent ignores it. A process group of 0 makes the child's group id its
    // own pid, which kill(-pid) relies on.
    sigemptyset(&no_signals);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &pipe_signal);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Copied because a string_view need not end in a null, while argv needs null-terminated char
    // pointers.
    std::string script_text(script);
    std::vector<char*> argv{const_cast<char*>(kProgram), const_cast<char*>("-e"),
                            script_text.data(), nullptr};
    pid_t pid = 0;
    if (const int error =
            posix_spawnp(&pid, kProgram, &setup.actions, &setup.attributes, argv.data(), environ)) {
        return fail(
            fmt::format("osascript could not be started: {}", media_engine::os_error_text(error)));
    }
    // The parent must drop its copy of the write end, or read would never see end of file after
    // the child exits.
    write_end.reset();

    std::string output;
    // One deadline covers both the read loop and reap_by, so the whole run stays within `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    char chunk[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd watch{read_end.get(), POLLIN, 0};
        // The poll wait is capped at 60000 ms to fit an int; the loop recomputes the time left
        // after each wake.
        const int ready =
            ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;  // a poll failure leaves the deadline to end the wait
        const ssize_t got = ::read(read_end.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // A zero-length read is end of file. A read error other than EINTR also ends reading.
        if (got <= 0) break;  // end of output
        // Worked example: with 100 bytes of room left and 4096 read, 100 are kept; later chunks
        // keep 0 bytes but are still drained.
        const std::size_t room = kOsascriptMaxOutput - std::min(output.size(), kOsascriptMaxOutput);
        output.append(chunk, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    }
    std::optional<int> status;
    // After a time-out `status` stays empty, so the branch below kills and reaps the child.
    if (!timed_out) status = reap_by(pid, deadline);
    if (!status) {
        ::kill(-pid, SIGKILL);
        reap(pid);
        return fail(fmt::format("osascript did not finish within {} ms", timeout.count()));
    }
    if (*status < 0) return fail("osascript could not be waited for");
    if (WIFSIGNALED(*status)) {
        return fail(fmt::format("osascript ended by signal {}", WTERMSIG(*status)));
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return fail(fmt::format("osascript exited with status {}", WEXITSTATUS(*status)));
    }
    return output;
}

}  // namespace quinsely::platform
