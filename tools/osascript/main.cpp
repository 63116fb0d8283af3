// Stand-in for the system's "osascript" on Linux: `osascript -e SCRIPT`
// answers the agent's scripts from the simulated desktop named by
// QUINSELY_SIMULATED_DESKTOP (or the built-in default). Put this program's
// folder on PATH before starting the agent.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"
#include "platform/desktop_model_json.hpp"
#include "support/simulated_osascript.hpp"

int main(int argc, char** argv) {
    using namespace quinsely;
    if (argc != 3 || std::string_view(argv[1]) != "-e") {
        std::fputs("usage: osascript -e SCRIPT\n", stderr);
        return 2;
    }
    auto desktop = platform::DesktopModel::builtin_default();
    const char* file = std::getenv(std::string(platform::kSimulatedDesktopVariable).c_str());
    if (file && *file) {
        auto loaded = platform::load_desktop_model(file);
        if (!loaded) {
            std::fprintf(stderr, "osascript: %s\n", loaded.error().text().c_str());
            return 1;
        }
        desktop = std::move(*loaded);
    }
    const auto answer = testing::answer_osascript(desktop, argv[2]);
    std::fwrite(answer.output.data(), 1, answer.output.size(), stdout);
    std::fwrite(answer.error.data(), 1, answer.error.size(), stderr);
    return answer.exit_status;
}
