/*
 * Starts helper programs with posix_spawn. stdin comes from /dev/null, and stdout and stderr go to
 * files in a fresh per-child folder, so output can be read while the child runs or after it ends.
 * The child's environment is this process's, with entries of `env` replacing variables of the same
 * name or, when nullopt, removing them. wait polls every 10 ms until exit or timeout and kills on
 * timeout. The destructor kills and reaps a child that was never waited for, then deletes the
 * folder. run_process joins both for one-shot commands.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quinsely::testing {
std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

namespace {

// The pid and a process-wide counter keep folders apart across threads and processes. remove_all
// clears what an earlier process with the same pid left behind.
std::filesystem::path fresh_dir() {
    static std::atomic<int> counter{0};
    auto dir = std::filesystem::temp_directory_path() /
               ("quinsely-child-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env)
    : dir_(fresh_dir()) {
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // The name is the text before the first '='; names listed in `env` are dropped here and
        // added back below.
        if (!env.contains(text.substr(0, text.find('=')))) env_strings.push_back(std::move(text));
    }
    for (const auto& [name, value] : env) {
        // A nullopt value adds nothing, so the variable stays unset.
        if (value) env_strings.push_back(name + "=" + *value);
    }
    // argv[0] is the program path itself.
    std::vector<std::string> arg_strings = {program.string()};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    // These pointers point into the strings above, which must outlive the posix_spawn call.
    std::vector<char*> argv, envp;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with no signal blocked, whatever this process blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // posix_spawn returns an error number rather than setting errno.
    int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        // A pid of -1 makes send, running and wait do nothing.
        pid_ = -1;
    }
}

ChildProcess::~ChildProcess() {
    // Killing and reaping here leaves no orphan or zombie.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void ChildProcess::send(int signal_number) const {
    if (pid_ > 0) ::kill(pid_, signal_number);
}

bool ChildProcess::running() {
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so wait() can still collect its status; si_pid stays 0
    // while the child has not exited.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

std::string ChildProcess::out_so_far() const {
    return read_file(dir_ / "out");
}

std::string ChildProcess::err_so_far() const {
    return read_file(dir_ / "err");
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    // A child that never started returns an untouched result.
    if (pid_ <= 0) return result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        // On timeout the test fails, and the killed child is still reaped so its status and output
        // are read.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "child " << pid_ << " still runs after " << timeout.count()
                          << " ms; killed";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    // A normal exit sets exit_status and death by signal sets `signal`; only one applies.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = read_file(dir_ / "out");
    result.err = read_file(dir_ / "err");
    return result;
}

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env,
                          std::chrono::milliseconds timeout) {
    ChildProcess child(program, args, env);
    return child.wait(timeout);
}

std::filesystem::path agent_executable() {
    // A path fixed when the tests are compiled.
    return QUINSELY_DESKTOP_EXE;
}

}  // namespace quinsely::testing
