// Shell extensions: optional facilities registered on the builder, set up in
// registration order when the app is built. Page calls named
// "plugin:<extension name>|<call>" are routed to the extension of that name
// (after the origin check); everything else goes to the command handler.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "logging/install.hpp"
#include "logging/log.hpp"
#include "shell/app.hpp"

namespace quinsely::shell {

class Extension {
  public:
    virtual ~Extension() = default;
    virtual std::string_view name() const = 0;
    // Once, while the app is built (before the loop); a failure fails the build.
    virtual Result<void> on_build(AppHandle&) { return {}; }
    // A page call "plugin:<name>|<call>"; false declines it ("not found").
    virtual bool handle(std::string_view /*call*/, Invocation&) { return false; }
};

// Links of the registered schemes that the desktop opens with the agent arrive
// as the application event "deep-link://new-url" (payload: JSON array of the
// link texts of one delivery, in order).
class DeepLinkExtension final : public Extension {
  public:
    static constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
    explicit DeepLinkExtension(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
    std::string_view name() const override { return "deep-link"; }
    const std::vector<std::string>& schemes() const { return schemes_; }
    // Called by the backend on the main thread with the links of one delivery.
    void deliver(AppHandle& app, const std::vector<std::string>& urls);

  private:
    std::vector<std::string> schemes_;
};

// Message and file dialogs for the page (the backend implements the calls).
class DialogExtension final : public Extension {
  public:
    std::string_view name() const override { return "dialog"; }
};

// File access for the page, confined to the capability's directories.
class FsExtension final : public Extension {
  public:
    std::string_view name() const override { return "fs"; }
    // True when `path`, made canonical (its nearest existing ancestor for a file
    // that does not exist yet), lies within one of `scope`.
    static bool in_scope(const std::filesystem::path& path,
                         const std::vector<std::filesystem::path>& scope);
};

// Opening URLs and paths with the system's handler (`AppHandle::open_url`).
class OpenerExtension final : public Extension {
  public:
    std::string_view name() const override { return "opener"; }
};

// Desktop notifications (`AppHandle::notify`).
class NotificationExtension final : public Extension {
  public:
    std::string_view name() const override { return "notification"; }
};

// Where updates come from and the key that signs them. The check, download,
// verification and install are the agent's own code; this only carries the
// compiled-in settings.
class UpdaterExtension final : public Extension {
  public:
    explicit UpdaterExtension(UpdaterConfig config) : config_(std::move(config)) {}
    std::string_view name() const override { return "updater"; }
    const UpdaterConfig& settings() const { return config_; }

  private:
    UpdaterConfig config_;
};

struct LogSettings {
    log::Level threshold = log::kThreshold;
    bool to_stdout = true;  // besides one file in the application's log directory
};

// Installs the logging facility's outputs for the application when it is
// added (`AppHandle::add_extension`, at run time) or built.
class LogExtension final : public Extension {
  public:
    explicit LogExtension(LogSettings settings) : settings_(settings) {}
    std::string_view name() const override { return "log"; }
    Result<void> on_build(AppHandle& app) override;

  private:
    LogSettings settings_;
};

}  // namespace quinsely::shell
