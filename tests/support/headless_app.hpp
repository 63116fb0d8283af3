// Running the agent on the headless shell inside a test: the loop runs on the
// test's thread while a driver thread clicks, closes, invokes and checks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"
#include "shell/headless.hpp"

namespace quinsely::testing {

// Runs `app`'s loop on this thread and `driver` on another. When the driver
// returns and the loop still runs, the loop is stopped; a loop that outlives
// `timeout` is stopped too (and the test fails). The limit is there for a
// hung loop, so it leaves room for an instrumented build on a loaded machine.
shell::RunOutcome run_with_driver(shell::App& app, shell::HeadlessShell& shell,
                                  std::function<void()> driver,
                                  shell::RunEventHandler on_run_event = {},
                                  std::chrono::seconds timeout = std::chrono::seconds(300));

// Points the XDG directories (logs, config, data, cache) at a fresh folder for
// the test's lifetime (a test's fresh child process uses its parent's).
class ScratchHome {
  public:
    ScratchHome();
    ~ScratchHome();
    const std::filesystem::path& root() const { return root_; }

  private:
    bool owned_;
    std::filesystem::path root_;
};

}  // namespace quinsely::testing
