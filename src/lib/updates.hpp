// NOT BUILT YET: the self-update task arrives with the self-update work.
// Start-up already spawns it at the right moment, so replacing this file (and
// its .cpp) is all that is needed.
#pragma once

#include "shell/app.hpp"

namespace quinsely {

// Will check for updates at start and every 6 hours; returns at once for now.
void install_updates(shell::AppHandle app);

}  // namespace quinsely
