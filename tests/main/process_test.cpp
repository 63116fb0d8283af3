// The agent's executable as a whole: the media self-test switch, the bundled
// plugin folder, start-up failures and quitting on signals.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "media_engine/init.hpp"
#include "support/gst_registry.hpp"
#include "support/process.hpp"

namespace quinsely {
namespace {

namespace fs = std::filesystem;
using testing::agent_executable;
using testing::run_process;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kHostLine =
    "Media stack initialised from the host GStreamer (unbundled build)\n";
constexpr std::string_view kGesFailure =
    "Media engine failed to initialise: GStreamer initialization failed: Could not initialize "
    "GES.\n";

class AgentProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quinsely-process-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Scratch XDG folders, so runs leave the user's folders alone. The plugin
    // registry is the tests' shared one unless a run changes the plugin set
    // (then a private one, so the shared cache is not rescanned for everyone).
    // The update check at start goes to a closed loopback port (as its proxy)
    // instead of the network. The headless shell: agents of tests running at
    // the same time would otherwise meet on the session bus as one application
    // (the GTK shell's own process tests give each agent a private bus).
    Env env(Env extra = {}, bool private_registry = false) const {
        private_registry = private_registry || extra.contains("GST_PLUGIN_SYSTEM_PATH");
        Env out = {{"QUINSELY_SHELL", "headless"},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                   {"XDG_DATA_HOME", (dir_ / "data").string()},
                   {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                   {"GST_REGISTRY", private_registry ? (dir_ / "registry.bin").string()
                                                     : testing::shared_gst_registry().string()},
                   {"QUINSELY_URL", std::nullopt},
                   {"https_proxy", "http://127.0.0.1:9"},
                   {"HTTPS_PROXY", std::nullopt},
                   {"no_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt}};
        for (auto& [k, v] : extra) out[k] = v;
        return out;
    }
    fs::path dir_;
};

TEST_F(AgentProcess, CheckMediaAnywhereAmongTheArguments) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--check-media"},
                                                 {"first", "--check-media", "--check-media=1"}}) {
        auto result = run_process(agent_executable(), args, env());
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, kHostLine);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(AgentProcess, NearMissesOfTheSwitchStartTheAgent) {
    // The agent then starts; a bad URL makes it stop right after setup began.
    for (std::string arg :
         {"--check-media=1", "--Check-Media", "--check-medi", "-check-media", "--check-media "}) {
        auto result = run_process(agent_executable(), {arg}, env({{"QUINSELY_URL", "not a url"}}));
        EXPECT_EQ(result.exit_status, 101) << arg;
        EXPECT_TRUE(result.err.starts_with("Failed to setup app: ")) << arg << ": " << result.err;
        EXPECT_EQ(result.out.find("Media stack"), std::string::npos) << arg;
    }
}

TEST_F(AgentProcess, BrokenPluginEnvironmentFailsTheSelfTest) {
    fs::create_directories(dir_ / "no-plugins");
    auto result = run_process(
        agent_executable(), {"--check-media"},
        env({{"GST_PLUGIN_SYSTEM_PATH", (dir_ / "no-plugins").string()}, {"GST_PLUGIN_PATH", ""}}));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, kGesFailure);
    EXPECT_EQ(result.out, "");
}

// The folder that holds the host's GStreamer plugins.
fs::path host_plugin_dir() {
    EXPECT_TRUE(media_engine::init());
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "coreelements");
    EXPECT_NE(plugin, nullptr);
    if (!plugin) return {};
    fs::path file = gst_plugin_get_filename(plugin);
    gst_object_unref(plugin);
    return fs::canonical(file.parent_path());
}

TEST_F(AgentProcess, BundledPluginFolderIsUsedByItsCanonicalPath) {
    // <dir>/pkg/App/Contents/{MacOS/quinsely-desktop, Resources/gstreamer/plugins -> host plugins},
    // started as <dir>/link/Contents/MacOS/quinsely-desktop with link -> pkg/App.
    auto contents = dir_ / "pkg" / "App" / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources" / "gstreamer");
    fs::copy_file(agent_executable(), contents / "MacOS" / "quinsely-desktop");
    fs::create_directory_symlink(host_plugin_dir(),
                                 contents / "Resources" / "gstreamer" / "plugins");
    fs::create_directory_symlink(dir_ / "pkg" / "App", dir_ / "link");

    auto result = run_process(dir_ / "link" / "Contents" / "MacOS" / "quinsely-desktop",
                              {"--check-media"}, env({}, true));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "Media stack initialised from " + host_plugin_dir().string() + "\n");

    // An empty bundled folder (behind a linked Resources folder) is what
    // GStreamer then sees, whatever the environment said before.
    fs::remove(contents / "Resources" / "gstreamer" / "plugins");
    fs::create_directories(dir_ / "elsewhere" / "gstreamer" / "plugins");
    fs::remove_all(contents / "Resources");
    fs::create_directory_symlink(dir_ / "elsewhere", contents / "Resources");
    auto broken =
        run_process(dir_ / "link" / "Contents" / "MacOS" / "quinsely-desktop", {"--check-media"},
                    env({{"GST_PLUGIN_SYSTEM_PATH", host_plugin_dir().string()}}));
    EXPECT_EQ(broken.exit_status, 1);
    EXPECT_EQ(broken.err, kGesFailure);
}

TEST_F(AgentProcess, AgentStaysUpUntilASignalAndExitsCleanly) {
    for (int signal_number : {SIGTERM, SIGINT}) {
        // The setup step has run once the log file exists (a signal that
        // arrives while the libraries are still loading ends any process).
        const auto log_file = dir_ / "data" / "com.quinsely.desktop" / "logs" / "quinsely.log";
        fs::remove(log_file);
        testing::ChildProcess agent(agent_executable(), {}, env());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(log_file) && agent.running() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(agent.running()) << "the agent ended on its own";
        ASSERT_TRUE(fs::exists(log_file));
        agent.send(signal_number);
        auto result = agent.wait(std::chrono::seconds(10));
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(AgentProcess, BadWebAppUrlStopsStartUp) {
    for (std::string url : {"not a url", ""}) {
        auto result = run_process(agent_executable(), {}, env({{"QUINSELY_URL", url}}));
        EXPECT_EQ(result.exit_status, 101);
        EXPECT_EQ(result.err,
                  "Failed to setup app: URI is not absolute, and no base URI was provided\n");
    }
}

}  // namespace
}  // namespace quinsely
