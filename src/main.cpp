// Process entry: the media self-test with "--check-media", otherwise the agent.
#include <cstdio>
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
    return quinsely::run();
}
