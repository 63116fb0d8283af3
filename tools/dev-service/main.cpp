// dev-service: the loopback live-upload service as a standalone program, for
// manual and end-to-end runs of the agent. It answers the live API, accepts
// the presigned PUTs, writes every segment below the output folder and, on
// "/live/finalize", reassembles <out>/<resource>/video.mp4 and audio.ogg (at
// start also those of recordings an earlier run never finalized). On
// the same origin it serves the control page (control.html beside this file)
// that drives the agent through its page bridge.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "support/live_service.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: dev-service [--port N] [--host ADDR] [--out DIR] [--token TOKEN]\n"
    "                   [--init-urls N] [--more-urls N] [--url-ttl SECONDS] [--quiet]\n"
    "                   [--page FILE] [--scenario NAME]\n"
    "  --port       port to listen on (default 5601; 0 picks a free one)\n"
    "  --host       address to listen on (default 127.0.0.1)\n"
    "  --out        folder for the received segments (default ./dev-service-output)\n"
    "  --token      bearer token the agent must send (default: $DEV_SERVICE_TOKEN,\n"
    "               else dev-token)\n"
    "  --init-urls  segment URLs handed out by /live/init (default 3)\n"
    "  --more-urls  segment URLs handed out by each /live/more-urls (default 10)\n"
    "  --url-ttl    lifetime of a presigned URL in seconds (default 3600)\n"
    "  --quiet      no line per request\n"
    "  --page       the control page served at / (default: the source tree's\n"
    "               tools/dev-service/control.html)\n"
    "  --scenario   / opens the control page's scripted run NAME (road, display)\n";

std::optional<long> number(const char* text, long min, long max) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < min || value > max) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    quinsely::testing::LiveService::Options options;
    options.port = 5601;
    const char* token = std::getenv("DEV_SERVICE_TOKEN");
    options.token = token && *token ? token : "dev-token";
    options.page_file =
        std::filesystem::path(QUINSELY_SOURCE_DIR) / "tools/dev-service/control.html";
    options.more_urls = 10;
    options.output_dir = "dev-service-output";
    options.keep_bytes = false;
    options.log_requests = true;

    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (flag == "--quiet") {
            options.log_requests = false;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << flag << "\n" << kUsage;
            return 2;
        }
        const char* value = argv[++i];
        std::optional<long> n;
        if (flag == "--port" && (n = number(value, 0, 65535))) {
            options.port = static_cast<std::uint16_t>(*n);
        } else if (flag == "--host") {
            options.host = value;
        } else if (flag == "--out") {
            options.output_dir = value;
        } else if (flag == "--scenario") {
            options.scenario = value;
        } else if (flag == "--page") {
            options.page_file = value;
        } else if (flag == "--token") {
            options.token = value;
        } else if (flag == "--init-urls" && (n = number(value, 0, 100000))) {
            options.init_urls = static_cast<std::size_t>(*n);
        } else if (flag == "--more-urls" && (n = number(value, 0, 100000))) {
            options.more_urls = static_cast<std::size_t>(*n);
        } else if (flag == "--url-ttl" && (n = number(value, 1, 7 * 24 * 3600))) {
            options.url_ttl = std::chrono::seconds(*n);
        } else {
            std::cerr << "bad option: " << flag << " " << value << "\n" << kUsage;
            return 2;
        }
    }

    // Recordings, the call journal and the signing secret are the user's own.
    ::umask(077);

    // Wait for Ctrl-C or a stop request on this thread; the server's threads
    // inherit the blocked mask and never see the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        quinsely::testing::LiveService service(options);
        // A recording whose upload an earlier run never finalized (the agent
        // or this service ended under it) would stay "uploading" for ever.
        for (const auto& resource : service.finish_interrupted()) {
            std::cout << "dev-service: finalized the interrupted recording " << resource << "\n";
        }
        std::cout << "dev-service listening on " << service.base_url() << "\n"
                  << "  control page: " << service.base_url() << "/\n"
                  << "  set QUINSELY_URL=" << service.base_url() << " for the agent\n"
                  << "  recordings land in "
                  << std::filesystem::absolute(*options.output_dir).string()
                  << "/<resource>/ (video.mp4, audio.ogg)\n"
                  << std::flush;
        int received = 0;
        sigwait(&stop_signals, &received);
        std::cout << "dev-service stopping\n";
    } catch (const std::exception& e) {
        std::cerr << "dev-service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
