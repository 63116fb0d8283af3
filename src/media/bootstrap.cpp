/*
 * Points GStreamer's plugin search at a plugin folder shipped beside the running executable, when
 * there is one. check_media runs that lookup before initialising the media engine, since GStreamer
 * reads these variables when it initialises, then prints which plugin source was used.
 */
#include "media/bootstrap.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "logging/log.hpp"
#include "media_engine/init.hpp"

namespace quinsely::media {
namespace {
constexpr const char* kLogTarget = "quinsely_desktop::media";
}

std::optional<std::string> use_bundled_gstreamer() {
    std::error_code ec;
    // The kernel's link to the running executable; any failure leaves the environment untouched.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    if (!exe.has_parent_path()) return std::nullopt;
    const auto plugins =
        std::filesystem::canonical(exe.parent_path() / "../Resources/gstreamer/plugins", ec);
    if (ec || !std::filesystem::is_directory(plugins, ec)) return std::nullopt;
    const std::string path = plugins.string();
    // Overwrite is 1, so the bundled folder replaces any inherited setting; GST_REGISTRY_FORK=no
    // keeps GStreamer from forking to update its plugin registry.
    setenv("GST_PLUGIN_SYSTEM_PATH", path.c_str(), 1);
    setenv("GST_PLUGIN_PATH", path.c_str(), 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    QLOG_INFO(kLogTarget, "Using bundled GStreamer plugins at {}", path);
    return path;
}

Result<void> check_media() {
    const auto plugins = use_bundled_gstreamer();
    if (auto ok = media_engine::init(); !ok) {
        return std::unexpected(Error::context("Media engine failed to initialise", ok.error()));
    }
    if (plugins) {
        std::printf("Media stack initialised from %s\n", plugins->c_str());
    } else {
        std::printf("Media stack initialised from the host GStreamer (unbundled build)\n");
    }
    std::fflush(stdout);
    return {};
}

}  // namespace quinsely::media
