/*
 * Each test process builds a shared file under a name unique to its process and call, then
 * publishes it with a hard link, which keeps whichever copy arrived first.
 */
#include "support/shared_file.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quinsely::testing {

namespace fs = std::filesystem;

fs::path private_partial_path(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.string() + fmt::format(".{}-{}.partial", ::getpid(), counter++);
}

std::string publish_first(const fs::path& made, const fs::path& target) {
    // link() never replaces an existing name, unlike rename().
    const int linked = ::link(made.c_str(), target.c_str());
    const int link_error = errno;
    std::error_code ignored;
    fs::remove(made, ignored);
    // EEXIST means another process was first; its file stays and this counts as success.
    if (linked == 0 || link_error == EEXIST) return {};
    return fmt::format("cannot put {} in place: {}", target.string(), std::strerror(link_error));
}

}  // namespace quinsely::testing
