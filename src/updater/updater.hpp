// The updater of the application: checks the update endpoint for a newer
// version than the running one, downloads it, verifies its minisign signature
// with the configured public key and installs it in place of this program.
// Nothing unverified is ever written to the install target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "updater/fetch.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/ownership.hpp"
#include "updater/version.hpp"

namespace quinsely::updater {

// Manifests are small; a larger answer is not a manifest.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// The whole download is held in memory to verify it before anything is written.
inline constexpr std::size_t kMaxUpdateBytes = 512 * 1024 * 1024;

// Where this program runs; tests point the install elsewhere.
struct Environment {
    // The manifest's platform key to install from.
    std::string platform{platform_key()};
    // The file an update replaces; empty: `installed_program()`.
    std::filesystem::path install_target;
    // dpkg's database, asked whether a system package installed the program.
    std::filesystem::path package_database{kDpkgDatabase};
};

class Updater;

// A newer version found by a check.
class Update {
  public:
    const std::string& version() const { return version_; }
    const std::string& download_url() const { return url_; }
    const std::optional<std::string>& notes() const { return notes_; }

    // Downloads the update, verifies its signature and installs it.
    // `on_chunk` is called for each downloaded piece, `on_download_finished`
    // once the whole file is there (before verification).
    Result<void> download_and_install(const ChunkCallback& on_chunk,
                                      const std::function<void()>& on_download_finished) const;

  private:
    friend class Updater;
    Update() = default;
    std::string version_;
    std::string url_;
    std::string signature_;
    std::optional<std::string> notes_;
    MinisignPublicKey key_;
    std::filesystem::path install_target_;
};

class Updater {
  public:
    // The updater for the compiled-in settings of `app` (its updater
    // extension) and the running version of its configuration. Fails when the
    // extension is missing or its settings are unusable.
    static Result<Updater> from_app(const shell::AppHandle& app, Environment environment = {});
    static Result<Updater> create(const shell::UpdaterConfig& settings,
                                  std::string_view running_version, Environment environment = {});

    // None when the running version is current; the first endpoint that
    // answers with a manifest decides.
    Result<std::optional<Update>> check() const;

    // The file an update replaces.
    std::filesystem::path program() const;
    // Who keeps that file up to date: updates of a `System` file come from
    // the system's package manager, never from this updater.
    ProgramOwner program_owner() const;

  private:
    Updater() = default;
    Result<std::optional<Update>> check_endpoint(const std::string& endpoint) const;

    std::vector<std::string> endpoints_;
    MinisignPublicKey key_;
    Version running_;
    Environment environment_;
};

}  // namespace quinsely::updater
