/*
 * Splits the kernel's NUL-separated argument record into strings. An unreadable or empty record
 * yields no arguments.
 */
#include "util/command_line.hpp"

#include <fstream>
#include <iterator>

namespace quinsely::util {

std::vector<std::string> own_command_line() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // A final NUL ends the loop without adding an empty argument. Empty ones between NULs stay.
    for (std::size_t start = 0; start < raw.size();) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace quinsely::util
