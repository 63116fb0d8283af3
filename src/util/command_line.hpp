// This process's own command line, as the kernel keeps it.
#pragma once

#include <string>
#include <vector>

namespace quinsely::util {

// The arguments the program was started with, its path first; empty when
// they cannot be read.
std::vector<std::string> own_command_line();

}  // namespace quinsely::util
