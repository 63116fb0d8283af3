// Running the agent's executable (or any program) as a child process with
// its own environment, and reading what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quinsely::testing {

// A file's whole content; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

struct ProcessResult {
    int exit_status = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

class ChildProcess {
  public:
    // `env`: variables to set (value) or remove (none) on top of this process's.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send(int signal_number) const;
    // True while the child has not ended.
    bool running();
    // Waits for the end; kills the child and fails the test when it outlives `timeout`.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Standard output so far.
    std::string out_so_far() const;
    // Standard error so far.
    std::string err_so_far() const;

  private:
    pid_t pid_ = -1;
    std::filesystem::path dir_;
    bool reaped_ = false;
};

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The agent's executable as built.
std::filesystem::path agent_executable();

}  // namespace quinsely::testing
