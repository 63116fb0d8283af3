// scripts/run as a user meets it: the local service, the agent under its own
// virtual display, a capture running when Ctrl-C arrives. The recording must
// come out finalized by the agent, and the run must leave no process and no
// temporary file behind.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "support/live_service.hpp"
#include "support/process.hpp"
#include "support/update_fixture.hpp"
#include "support/wait.hpp"

namespace quinsely::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuild = QUINSELY_BINARY_DIR;
const fs::path kSource = QUINSELY_SOURCE_DIR;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

// Processes whose parent is this one: with this process as subreaper, every
// descendant the script left running ends up here.
std::vector<std::string> orphans() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream stat(read_text(entry.path() / "stat"));
        std::string pid, comm, state;
        pid_t parent = 0;
        stat >> pid >> comm >> state >> parent;
        if (parent == ::getpid() && state != "Z") found.push_back(pid + " " + comm);
    }
    return found;
}

class Subreaper {
  public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() {
        // Whatever is still left: end it, so one failure does not stall the suite.
        for (const auto& line : orphans()) ::kill(std::stoi(line), SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

// What one run of the script keeps apart from the machine's own.
struct RunDirs {
    TempDir home, tmp, run_dir, recordings;
};

// scripts/run with `scenario` as a new user meets it: nothing of the desktop
// or session the tests run in (display, buses, XDG folders, the agent's
// settings) reaches it.
ChildProcess start_run(const RunDirs& dirs, const std::string& scenario) {
    const std::map<std::string, std::optional<std::string>> env = {
        {"BUILD_DIR", kBuild.string()},
        {"RUN_DIR", dirs.run_dir.path().string()},
        {"RECORDINGS_DIR", dirs.recordings.path().string()},
        {"RUN_SCENARIO", scenario},
        {"TMPDIR", dirs.tmp.path().string()},
        {"HOME", dirs.home.path().string()},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt},
        {"XDG_STATE_HOME", std::nullopt},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"QUINSELY_URL", std::nullopt},
        {"QUINSELY_SIMULATED_DESKTOP", std::nullopt},
        {"QUINSELY_PLATFORM", std::nullopt}};
    return ChildProcess("/bin/bash", {(kSource / "scripts/run").string(), "--no-build"}, env);
}

// The one recording's folder the run left; none when it left another number.
std::optional<fs::path> only_recording(const fs::path& recordings) {
    std::vector<fs::path> folders;
    for (const auto& name : entries(recordings)) {
        if (fs::is_directory(recordings / name)) folders.push_back(recordings / name);
    }
    if (folders.size() != 1) return std::nullopt;
    return folders.front();
}

TEST(RunScript, CtrlCDuringACaptureFinalizesItAndLeavesNothingBehind) {
    Subreaper subreaper;
    RunDirs dirs;
    ChildProcess script = start_run(dirs, "display");

    const auto service_log = dirs.run_dir.path() / "service.log";
    ASSERT_TRUE(wait_until(
        [&] { return read_text(service_log).find("page report started") != std::string::npos; },
        120s, 100ms))
        << read_text(service_log) << script.out_so_far();
    // A few segments on their way.
    std::this_thread::sleep_for(3s);

    script.send(SIGINT);
    // The script answers at once, not when its foreground child ends.
    EXPECT_TRUE(wait_until(
        [&] { return script.out_so_far().find("Stopping the agent") != std::string::npos; }, 2s,
        20ms))
        << script.out_so_far();
    const auto ended = script.wait(90s);
    EXPECT_EQ(ended.exit_status, 130) << ended.out << ended.err;

    // Helpers the session bus started end once it has gone.
    EXPECT_TRUE(wait_until([] { return orphans().empty(); }, 15s, 50ms))
        << ::testing::PrintToString(orphans());
    EXPECT_EQ(entries(dirs.tmp.path()), std::vector<std::string>{});

    // One recording, finalized by the agent itself before it ended.
    const auto folder = only_recording(dirs.recordings.path());
    ASSERT_TRUE(folder) << ::testing::PrintToString(entries(dirs.recordings.path()));
    EXPECT_FALSE(fs::exists(*folder / "interrupted"));
    EXPECT_NE(read_text(*folder / "calls.jsonl").find(R"("route":"finalize")"), std::string::npos)
        << read_text(*folder / "calls.jsonl");
    EXPECT_GT(fs::file_size(*folder / "video.mp4"), 0u);
    EXPECT_GT(fs::file_size(*folder / "audio.ogg"), 0u);
}

TEST(RunScript, TheRoadEndsByItselfWithAFinishedRecording) {
#if defined(__SANITIZE_ADDRESS__)
    // The road is timed as a user meets it (see the acceptance test).
    GTEST_SKIP() << "the whole road runs in the plain build";
#endif
    Subreaper subreaper;
    // The simulated desktop holds its meeting from the start: the agent finds
    // it before the page listens.
    RunDirs dirs;
    ChildProcess script = start_run(dirs, "road");
    const auto ended = script.wait(300s);
    const auto service_log = read_text(dirs.run_dir.path() / "service.log");
    EXPECT_EQ(ended.exit_status, 0) << ended.out << ended.err << service_log;
    EXPECT_NE(service_log.find("page report done"), std::string::npos) << service_log;
    EXPECT_EQ(service_log.find("page report failed"), std::string::npos) << service_log;
    EXPECT_TRUE(wait_until([] { return orphans().empty(); }, 15s, 50ms))
        << ::testing::PrintToString(orphans());

    const auto folder = only_recording(dirs.recordings.path());
    ASSERT_TRUE(folder) << ::testing::PrintToString(entries(dirs.recordings.path()));
    EXPECT_FALSE(fs::exists(*folder / "interrupted"));
    EXPECT_GT(fs::file_size(*folder / "video.mp4"), 0u);
    EXPECT_GT(fs::file_size(*folder / "audio.ogg"), 0u);
    // What the service wrote is its user's only.
    EXPECT_EQ(fs::status(*folder / "video.mp4").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LocalService, FinishesRecordingsAnEarlierRunLeftUnfinalized) {
    TempDir out;
    auto write = [&](const fs::path& file, const std::string& bytes) {
        fs::create_directories((out.path() / file).parent_path());
        std::ofstream(out.path() / file, std::ios::binary) << bytes;
    };
    // Cut off mid-upload: segments, no finalize.
    write("cut/video/init.mp4", "V0");
    write("cut/video/segment-000000.m4s", "V1");
    write("cut/audio/init.ogg", "A0");
    write("cut/audio/segment-000000.ogg", "A1");
    // Finished normally: left as it is.
    write("whole/video/init.mp4", "W0");
    write("whole/video.mp4", "finished");

    LiveService::Options options;
    options.output_dir = out.path();
    LiveService service(options);
    EXPECT_EQ(service.finish_interrupted(), std::vector<std::string>{"cut"});
    EXPECT_TRUE(fs::exists(out.path() / "cut/interrupted"));
    EXPECT_EQ(read_text(out.path() / "cut/video.mp4").substr(0, 2), "V0");
    EXPECT_EQ(read_text(out.path() / "cut/audio.ogg").substr(0, 2), "A0");
    EXPECT_EQ(read_text(out.path() / "whole/video.mp4"), "finished");
    EXPECT_FALSE(fs::exists(out.path() / "whole/interrupted"));

    // Its file and listing routes answer only with its token.
    for (const std::string route :
         {"/dev/recordings", "/dev/participants", "/dev/files/cut/video.mp4"}) {
        const auto refused = run_process(
            "/usr/bin/curl",
            {"-s", "-o", "/dev/null", "-w", "%{http_code}", service.base_url() + route});
        EXPECT_EQ(refused.out, "401") << route;
        const auto wrong =
            run_process("/usr/bin/curl",
                        {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                         "Authorization: Bearer not-" + options.token, service.base_url() + route});
        EXPECT_EQ(wrong.out, "401") << route;
    }
    const std::string with_token = "Authorization: Bearer " + options.token;
    EXPECT_EQ(run_process("/usr/bin/curl", {"-sf", "-H", with_token,
                                            service.base_url() + "/dev/files/cut/video.mp4"})
                  .out.substr(0, 2),
              "V0");

    // The recordings list says which is which; nothing stays "uploading".
    auto listed = run_process("/usr/bin/curl",
                              {"-sf", "-H", with_token, service.base_url() + "/dev/recordings"});
    EXPECT_NE(listed.out.find(R"("finalized":true,"interrupted":true,"resourceId":"cut")"),
              std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find(R"("finalized":false)"), std::string::npos) << listed.out;
    // Once done, a restart has nothing more to finish.
    EXPECT_EQ(LiveService(options).finish_interrupted(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quinsely::testing
