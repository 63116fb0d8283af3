// Process entry: the media self-test with "--check-media", otherwise the agent.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/run.hpp"
#include "media/bootstrap.hpp"

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--check-media") {
            if (auto ok = quinsely::media::check_media(); !ok) {
                std::fprintf(stderr, "%s\n", ok.error().text().c_str());
                return 1;
            }
            return 0;
        }
    }
    const int status = quinsely::run();
    // Tasks still under way when the app ends (an update check waiting on the
    // network, say) run on detached threads. Ending here without static
    // destructors keeps them from meeting torn-down globals such as the log
    // outputs; every log record is flushed as it is written.
    std::fflush(nullptr);
    std::_Exit(status);
}
