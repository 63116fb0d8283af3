// The agent as a user installs it: the install rules into a scratch prefix
// (the tree, its desktop entry and metainfo as the desktop's own validators
// see them, the installed program running), the per-user install script with
// its uninstall, and the Debian package installed for real, opened through the
// desktop with a quinsely:// link and removed again.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/page_server.hpp"
#include "support/private_desktop.hpp"
#include "support/process.hpp"
#include "support/update_fixture.hpp"
#include "support/wait.hpp"
#include "updater/ownership.hpp"

namespace quinsely::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppId = "com.quinsely.desktop";
const fs::path kBuild = QUINSELY_BINARY_DIR;
const fs::path kSource = QUINSELY_SOURCE_DIR;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files below `root`, as paths relative to it.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
    }
    std::ranges::sort(files);
    return files;
}

// Width and height from a PNG file's header chunk.
std::pair<int, int> png_size(const fs::path& path) {
    const auto bytes = read_bytes(path);
    if (bytes.size() < 24 || std::string(bytes.begin() + 12, bytes.begin() + 16) != "IHDR") {
        return {0, 0};
    }
    auto word = [&](std::size_t at) {
        return int(bytes[at]) << 24 | int(bytes[at + 1]) << 16 | int(bytes[at + 2]) << 8 |
               int(bytes[at + 3]);
    };
    return {word(16), word(20)};
}

// The project version, from the top-level CMakeLists.txt.
std::string project_version() {
    std::smatch match;
    const auto text = read_text(kSource / "CMakeLists.txt");
    std::regex_search(text, match, std::regex(R"(project\(\w+ VERSION ([0-9.]+))"));
    return match[1];
}

const std::vector<std::string> kInstalledFiles = {
    "bin/quinsely-desktop",
    "share/applications/com.quinsely.desktop.desktop",
    "share/icons/hicolor/128x128/apps/com.quinsely.desktop.png",
    "share/icons/hicolor/256x256/apps/com.quinsely.desktop.png",
    "share/icons/hicolor/32x32/apps/com.quinsely.desktop.png",
    "share/icons/hicolor/64x64/apps/com.quinsely.desktop.png",
    "share/metainfo/com.quinsely.desktop.metainfo.xml",
};

// Checks the installed files of `prefix` as seen from the installed system
// (`staged` is where they really are: the prefix itself, or a DESTDIR copy).
void expect_installed_tree(const fs::path& prefix, const fs::path& staged) {
    for (const auto& file : kInstalledFiles) {
        EXPECT_TRUE(fs::is_regular_file(staged / file)) << file;
    }
    const auto program = staged / "bin/quinsely-desktop";
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);

    const auto entry_file = staged / "share/applications" / (std::string(kAppId) + ".desktop");
    const auto entry = read_text(entry_file);
    EXPECT_NE(entry.find("\nExec=" + (prefix / "bin/quinsely-desktop").string() + " %u\n"),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quinsely;\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=com.quinsely.desktop\n"), std::string::npos);
    auto valid = run_process("/usr/bin/desktop-file-validate", {entry_file.string()});
    EXPECT_EQ(valid.exit_status, 0) << valid.out << valid.err;

    for (const auto& [folder, pixels] : std::vector<std::pair<std::string, int>>{
             {"32x32", 32}, {"64x64", 64}, {"128x128", 128}, {"256x256", 256}}) {
        const auto icon =
            staged / "share/icons/hicolor" / folder / "apps" / (std::string(kAppId) + ".png");
        EXPECT_EQ(png_size(icon), std::make_pair(pixels, pixels)) << folder;
    }

    const auto metainfo = staged / "share/metainfo" / (std::string(kAppId) + ".metainfo.xml");
    const auto xml = read_text(metainfo);
    EXPECT_NE(xml.find("<id>com.quinsely.desktop</id>"), std::string::npos);
    EXPECT_NE(xml.find("<launchable type=\"desktop-id\">com.quinsely.desktop.desktop</launchable>"),
              std::string::npos);
    EXPECT_NE(xml.find("<release version=\"" + project_version() + "\""), std::string::npos);
    auto checked =
        run_process("/usr/bin/appstreamcli", {"validate", "--no-net", metainfo.string()});
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

TEST(InstallRules, InstallIntoAPrefixGivesAValidDesktopApplication) {
    TempDir prefix;
    auto installed =
        run_process("/usr/bin/cmake",
                    {"--install", kBuild.string(), "--prefix", prefix.path().string()}, {}, 120s);
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_EQ(files_under(prefix.path()), kInstalledFiles);
    expect_installed_tree(prefix.path(), prefix.path());

    // The installed program runs on its own (the host's GStreamer, since no
    // plugin folder comes with it).
    auto media = run_process(prefix.path() / "bin/quinsely-desktop", {"--check-media"}, {}, 60s);
    EXPECT_EQ(media.exit_status, 0) << media.err;
    EXPECT_EQ(media.out, "Media stack initialised from the host GStreamer (unbundled build)\n");
}

TEST(InstallRules, StagedInstallNamesTheFinalPrefix) {
    // DESTDIR staging, as packagers use it: the entry names the program where
    // it will be, not where it was staged.
    TempDir stage;
    auto installed =
        run_process("/usr/bin/cmake", {"--install", kBuild.string(), "--prefix", "/opt/quinsely"},
                    {{"DESTDIR", stage.path().string()}}, 120s);
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_EQ(files_under(stage.path() / "opt/quinsely"), kInstalledFiles);
    expect_installed_tree("/opt/quinsely", stage.path() / "opt/quinsely");
}

// Every path below `root`, folders too, as paths relative to it.
std::vector<std::string> tree_under(const fs::path& root) {
    std::vector<std::string> paths;
    if (!fs::exists(root)) return paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(fs::relative(entry.path(), root).string());
    }
    std::ranges::sort(paths);
    return paths;
}

TEST(InstallScript, InstallsForTheUserRegistersTheSchemeAndUninstalls) {
    TempDir home;
    const auto prefix = home.path() / ".local";
    const auto config = home.path() / ".config";
    fs::create_directories(config);
    // Another default that uninstalling must keep, with the layout it had.
    const std::string other_defaults =
        "[Default Applications]\nx-scheme-handler/mailto=mail.desktop\n\n"
        "[Added Associations]\ntext/plain=editor.desktop;\n";
    std::ofstream(config / "mimeapps.list") << other_defaults;
    const auto config_before = tree_under(config);
    const Env env = {{"HOME", home.path().string()},
                     {"XDG_CONFIG_HOME", config.string()},
                     {"XDG_DATA_HOME", (prefix / "share").string()},
                     {"XDG_DATA_DIRS", "/usr/share"},
                     {"XDG_CURRENT_DESKTOP", std::nullopt},
                     {"BUILD_DIR", kBuild.string()}};

    auto installed = run_process(kSource / "scripts/install", {"--no-build"}, env, 120s);
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    expect_installed_tree(prefix, prefix);
    EXPECT_NE(read_text(prefix / "share/applications/mimeinfo.cache")
                  .find("x-scheme-handler/quinsely=com.quinsely.desktop.desktop;"),
              std::string::npos);
    // The desktop's own lookup finds the agent as the handler.
    auto handler = run_process("/usr/bin/gio", {"mime", "x-scheme-handler/quinsely"}, env, 30s);
    EXPECT_EQ(handler.exit_status, 0) << handler.err;
    const auto first_line = handler.out.substr(0, handler.out.find('\n'));
    EXPECT_TRUE(first_line.starts_with("Default application for") &&
                first_line.ends_with(": com.quinsely.desktop.desktop"))
        << handler.out;
    // The per-user copy is the user's to replace: the updater keeps it current.
    EXPECT_EQ(updater::program_owner(prefix / "bin/quinsely-desktop", updater::kDpkgDatabase),
              updater::ProgramOwner::User);

    auto removed = run_process(kSource / "scripts/uninstall", {}, env, 60s);
    ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
    // Exactly what was there before: no empty folder, cache or header left.
    EXPECT_FALSE(fs::exists(prefix)) << ::testing::PrintToString(tree_under(prefix));
    EXPECT_EQ(tree_under(config), config_before);
    EXPECT_EQ(read_text(config / "mimeapps.list"), other_defaults);

    // Alone on the machine: the defaults file goes as a whole.
    fs::remove(config / "mimeapps.list");
    installed = run_process(kSource / "scripts/install", {"--no-build"}, env, 120s);
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    ASSERT_TRUE(fs::exists(config / "mimeapps.list"));
    removed = run_process(kSource / "scripts/uninstall", {}, env, 60s);
    ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(prefix));
    EXPECT_EQ(tree_under(config), std::vector<std::string>{});
}

TEST(InstallScript, UninstallKeepsTheAgentsFoldersUnlessPurged) {
    TempDir home;
    const Env env = {{"HOME", home.path().string()},
                     {"XDG_CONFIG_HOME", std::nullopt},
                     {"XDG_DATA_HOME", std::nullopt},
                     {"XDG_CACHE_HOME", std::nullopt},
                     {"XDG_STATE_HOME", std::nullopt}};
    // The folders an agent run makes (its log and its window's storage) and
    // the user's settings file.
    for (const char* folder :
         {".config/com.quinsely.desktop", ".local/share/com.quinsely.desktop/logs",
          ".local/state/com.quinsely.desktop/webview"}) {
        fs::create_directories(home.path() / folder);
    }
    std::ofstream(home.path() / ".local/share/com.quinsely.desktop/logs/quinsely.log") << "x\n";
    auto kept = run_process(kSource / "scripts/uninstall", {}, env, 60s);
    ASSERT_EQ(kept.exit_status, 0) << kept.err;
    EXPECT_TRUE(fs::exists(home.path() / ".local/share/com.quinsely.desktop/logs/quinsely.log"));
    EXPECT_NE(kept.out.find("kept " + (home.path() / ".local/state/com.quinsely.desktop").string()),
              std::string::npos)
        << kept.out;
    auto purged = run_process(kSource / "scripts/uninstall", {"--purge"}, env, 60s);
    ASSERT_EQ(purged.exit_status, 0) << purged.err;
    EXPECT_EQ(tree_under(home.path()),
              (std::vector<std::string>{".config", ".local", ".local/share", ".local/state"}));
}

// The agent's page for the settings test: says where it was loaded from.
constexpr const char* kOriginPage = R"(<!doctype html><title>origin</title><script>
  fetch("/report/loaded", { method: "POST", body: location.href });
</script>)";

TEST(InstalledAgent, WithoutEnvironmentTakesTheOriginFromItsSettingsFile) {
    TempDir prefix;
    auto installed =
        run_process("/usr/bin/cmake",
                    {"--install", kBuild.string(), "--prefix", prefix.path().string()}, {}, 120s);
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;

    PrivateDesktop desktop;
    PageServer server;
    server.page("/app.html", kOriginPage);
    const auto settings = desktop.root() / "config" / kAppId / "settings.ini";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << "# written by the user\n[Service]\nUrl=" << server.origin()
                            << "/app.html\n";
    // As a launcher starts it: nothing from the environment names the service.
    ChildProcess agent(prefix.path() / "bin/quinsely-desktop", {},
                       desktop.env({{"QUINSELY_URL", std::nullopt}}));
    const auto loaded = server.wait_report("loaded", 60s);
    agent.send(SIGTERM);
    const auto ended = agent.wait(30s);
    const auto log = read_text(desktop.root() / "data" / kAppId / "logs/quinsely.log");
    EXPECT_EQ(loaded, server.origin() + "/app.html") << ended.err << log;
    EXPECT_EQ(ended.exit_status, 0);
    // No word about updates: a loopback origin publishes none.
    EXPECT_EQ(log.find("Failed to check for updates"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to create updater"), std::string::npos) << log;
}

// The agent's page: reports the links the agent received before it loaded,
// and every "auth-token" after.
constexpr const char* kAgentPage = R"(<!doctype html><title>agent</title><script>
  const q = window.__QUINSELY__;
  q.listen("auth-token", (event) =>
    fetch("/report/auth-token", { method: "POST", body: JSON.stringify(event.payload) }));
  q.invoke("plugin:deep-link|get_current", {}).then((links) =>
    fetch("/report/loaded", { method: "POST", body: JSON.stringify(links) }));
</script>)";

constexpr const char* kPackage = "quinsely-desktop";
const fs::path kInstalledProgram = "/usr/bin/quinsely-desktop";

std::string package_status() {
    auto status = run_process("/usr/bin/dpkg-query", {"-W", "-f=${db:Status-Status}", kPackage});
    return status.exit_status == 0 ? status.out : "";  // "": dpkg knows no such package
}

// Processes whose parent is this one and that run `program`: the agent that
// `gio open` started is handed to this process when gio ends.
std::vector<pid_t> children_running(const fs::path& program) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        auto exe = fs::read_symlink(entry.path() / "exe", ec).string();
        if (ec || !exe.starts_with(program.string())) continue;  // also "… (deleted)"
        std::istringstream stat(read_text(entry.path() / "stat"));
        std::string pid, comm, state;
        pid_t parent = 0;
        stat >> pid >> comm >> state >> parent;
        if (parent == ::getpid()) found.push_back(std::stoi(name));
    }
    return found;
}

// Ends the agents this test started and removes the package, also when the
// test stops half-way.
class InstalledPackage {
  public:
    InstalledPackage() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~InstalledPackage() {
        stop_agents();
        if (!package_status().empty()) uninstall("purge");
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    InstalledPackage(const InstalledPackage&) = delete;
    InstalledPackage& operator=(const InstalledPackage&) = delete;

    // SIGTERM, and the exit statuses of the agents that ended.
    std::vector<int> stop_agents() {
        std::vector<int> statuses;
        for (pid_t pid : children_running(kInstalledProgram)) {
            ::kill(pid, SIGTERM);
            int status = 0;
            const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                          30s, std::chrono::milliseconds(20));
            if (!ended) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        return statuses;
    }
    // `remove` is dpkg -r, `purge` also drops the package's record (dpkg
    // keeps one after -r for a package with maintainer scripts); both wait
    // for the package database's lock if apt holds it.
    static ProcessResult uninstall(const char* how) {
        return run_process("/usr/bin/apt-get",
                           {how, "-y", "-q", "-o", "DPkg::Lock::Timeout=300", kPackage},
                           {{"DEBIAN_FRONTEND", "noninteractive"}}, 300s);
    }
};

TEST(DebianPackage, LintianFindsNoErrors) {
    TempDir out;  // a staging folder of its own: other package tests may run at once
    auto packed = run_process("/usr/bin/cpack",
                              {"-G", "DEB", "-B", out.path().string(), "--config",
                               (kBuild / "CPackConfig.cmake").string()},
                              {}, 600s);
    ASSERT_EQ(packed.exit_status, 0) << packed.out << packed.err;
    std::smatch made;
    ASSERT_TRUE(std::regex_search(packed.out, made, std::regex(R"(package: (\S+\.deb) generated)")))
        << packed.out;
    auto contents = run_process("/usr/bin/dpkg-deb", {"-c", made[1].str()});
    for (const char* doc : {"./usr/share/doc/quinsely-desktop/copyright",
                            "./usr/share/doc/quinsely-desktop/changelog.gz"}) {
        EXPECT_NE(contents.out.find(doc), std::string::npos) << doc << " in " << contents.out;
    }
    // lintian's scratch files go to the test's own folder, not /tmp.
    auto checked = run_process("/usr/bin/lintian", {"--no-tag-display-limit", made[1].str()},
                               {{"TMPDIR", out.path().string()}}, 300s);
    std::vector<std::string> errors;
    std::istringstream lines(checked.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("E: ")) errors.push_back(line);
    }
    EXPECT_EQ(errors, std::vector<std::string>{}) << checked.out << checked.err;
}

TEST(DebianPackage, InstallsOpensQuinselyLinksAndRemovesCleanly) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a Debian package needs root";
    // Never replace or remove a copy somebody installed on this machine.
    if (!package_status().empty()) {
        GTEST_SKIP() << "the package " << kPackage << " is already on this machine (status "
                     << package_status() << "); remove it with apt-get purge " << kPackage
                     << " to run this test";
    }

    // The package, made by CPack beside the build.
    auto packed =
        run_process("/usr/bin/cpack",
                    {"-G", "DEB", "--config", (kBuild / "CPackConfig.cmake").string()}, {}, 600s);
    ASSERT_EQ(packed.exit_status, 0) << packed.out << packed.err;
    std::smatch made;
    ASSERT_TRUE(std::regex_search(packed.out, made, std::regex(R"(package: (\S+\.deb) generated)")))
        << packed.out;
    const fs::path deb = made[1].str();
    EXPECT_EQ(deb.parent_path(), kBuild / "deb");

    // Libraries from dpkg-shlibdeps, plugins by name.
    auto control = run_process("/usr/bin/dpkg-deb", {"-f", deb.string(), "Depends"});
    ASSERT_EQ(control.exit_status, 0) << control.err;
    for (const char* needed : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libgstreamer1.0-0", "libcurl4",
                               "gstreamer1.0-plugins-good", "gstreamer1.0-plugins-ugly",
                               "gstreamer1.0-libav", "gstreamer1.0-pulseaudio", "libges-1.0-0"}) {
        EXPECT_NE(control.out.find(needed), std::string::npos) << needed << " in " << control.out;
    }

    InstalledPackage package;
    // apt resolves the dependencies; --reinstall replaces a copy left by an
    // earlier run of the same version.
    auto installed = run_process("/usr/bin/apt-get",
                                 {"install", "-y", "-q", "--no-install-recommends", "--reinstall",
                                  "-o", "DPkg::Lock::Timeout=300", deb.string()},
                                 {{"DEBIAN_FRONTEND", "noninteractive"}}, 600s);
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    ASSERT_EQ(package_status(), "installed");
    auto listed = run_process("/usr/bin/dpkg", {"-L", kPackage});
    std::vector<std::string> package_files;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (fs::is_regular_file(line)) package_files.push_back(line);
    }
    std::vector<std::string> expected;
    for (const auto& file : kInstalledFiles) expected.push_back("/usr/" + file);
    // Only the package carries the Debian documents.
    expected.push_back("/usr/share/doc/quinsely-desktop/changelog.gz");
    expected.push_back("/usr/share/doc/quinsely-desktop/copyright");
    std::ranges::sort(package_files);
    std::ranges::sort(expected);
    EXPECT_EQ(package_files, expected);
    expect_installed_tree("/usr", "/usr");
    EXPECT_NE(read_text("/usr/share/applications/mimeinfo.cache")
                  .find("x-scheme-handler/quinsely=com.quinsely.desktop.desktop;"),
              std::string::npos)
        << "the package did not register the link scheme";
    // The packaged program is the package manager's, also for root.
    EXPECT_EQ(updater::program_owner(kInstalledProgram, updater::kDpkgDatabase),
              updater::ProgramOwner::System);

    {
        // A private desktop (display, session bus, XDG folders) whose only
        // handler of quinsely links is the one the package registered.
        PrivateDesktop desktop;
        PageServer server;
        server.page("/agent.html", kAgentPage);
        const auto env = desktop.env({{"QUINSELY_URL", server.origin() + "/agent.html"}});

        // The link starts the installed agent, which has it from the start.
        auto opened =
            run_process("/usr/bin/gio", {"open", "quinsely://auth?token=first%20one"}, env, 30s);
        EXPECT_EQ(opened.exit_status, 0) << opened.err;
        EXPECT_EQ(server.wait_report("loaded", 60s), R"(["quinsely://auth?token=first%20one"])");
        ASSERT_EQ(children_running(kInstalledProgram).size(), 1u)
            << "the link did not start the installed agent";

        // A link opened while it runs reaches the same agent and its page.
        opened = run_process("/usr/bin/gio", {"open", "quinsely://auth?token=t%2Bk+2"}, env, 30s);
        EXPECT_EQ(opened.exit_status, 0) << opened.err;
        EXPECT_EQ(server.wait_report("auth-token", 30s), "\"t+k 2\"");
        // The second start only hands the link over, then ends.
        EXPECT_TRUE(wait_until([&] { return children_running(kInstalledProgram).size() == 1; }, 30s,
                               std::chrono::milliseconds(20)));
        EXPECT_EQ(package.stop_agents(), std::vector<int>{0});
    }

    auto removed = InstalledPackage::uninstall("remove");
    ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
    for (const auto& file : expected) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_EQ(read_text("/usr/share/applications/mimeinfo.cache").find("quinsely"),
              std::string::npos)
        << "the link scheme stayed registered";
    removed = InstalledPackage::uninstall("purge");
    ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
    EXPECT_EQ(package_status(), "");
}

}  // namespace
}  // namespace quinsely::testing
