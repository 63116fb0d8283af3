// Stand-in for the system's "osascript" on Linux: `osascript -e SCRIPT`
// answers the agent's scripts from the simulated desktop named by
// QUINSELY_SIMULATED_DESKTOP (or the built-in default). Put this program's
// folder on PATH before starting the agent.
//
// Like the agent's platform layer, it keeps the last desktop that parsed when
// the file turns invalid (a typo never takes windows away): each run starts
// afresh, so the last valid text is kept in a state folder
// ($QUINSELY_OSASCRIPT_STATE, else $XDG_RUNTIME_DIR/quinsely-osascript, else
// the temporary folder), one file per desktop file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/desktop.hpp"
#include "platform/desktop_model_json.hpp"
#include "support/simulated_osascript.hpp"

namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path state_folder() {
    if (const char* chosen = std::getenv("QUINSELY_OSASCRIPT_STATE"); chosen && *chosen)
        return chosen;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return fs::path(runtime) / "quinsely-osascript";
    return fs::temp_directory_path() / fmt::format("quinsely-osascript-{}", ::getuid());
}

// Where the last valid text of `desktop_file` is kept.
fs::path last_valid_copy(const fs::path& desktop_file) {
    std::error_code ec;
    auto absolute = fs::absolute(desktop_file, ec);
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : absolute.string()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return state_folder() / fmt::format("{:016x}.json", hash);
}

// Best effort: a run that cannot keep the copy still answers.
void keep_copy(const fs::path& copy, const std::string& text) {
    if (read_text(copy) == text) return;
    std::error_code ec;
    fs::create_directories(copy.parent_path(), ec);
    fs::permissions(copy.parent_path(), fs::perms::owner_all, ec);
    const auto part = fs::path(copy.string() + fmt::format(".{}.part", ::getpid()));
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return;
    }
    fs::rename(part, copy, ec);
    if (ec) fs::remove(part, ec);
}

quinsely::platform::DesktopModel current_desktop(const fs::path& file) {
    using namespace quinsely::platform;
    const auto copy = last_valid_copy(file);
    if (const auto text = read_text(file)) {
        if (auto parsed = parse_desktop_model(*text)) {
            keep_copy(copy, *text);
            return std::move(*parsed);
        }
    }
    if (const auto kept = read_text(copy)) {
        if (auto parsed = parse_desktop_model(*kept)) return std::move(*parsed);
    }
    return DesktopModel::builtin_default();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quinsely;
    if (argc != 3 || std::string_view(argv[1]) != "-e") {
        std::fputs("usage: osascript -e SCRIPT\n", stderr);
        return 2;
    }
    auto desktop = platform::DesktopModel::builtin_default();
    const char* file = std::getenv(std::string(platform::kSimulatedDesktopVariable).c_str());
    if (file && *file) desktop = current_desktop(file);
    const auto answer = testing::answer_osascript(desktop, argv[2]);
    std::fwrite(answer.output.data(), 1, answer.output.size(), stdout);
    std::fwrite(answer.error.data(), 1, answer.error.size(), stderr);
    return answer.exit_status;
}
