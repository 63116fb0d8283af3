/*
 * Ties the updater together. An Updater is built from the app's settings, asks the configured
 * endpoints for a newer release, and returns an Update that can download, verify and install it.
 * create rejects an unusable endpoint, an unparsable public key or a non-semantic running version
 * before anything is fetched. check tries the endpoints in order and stops at the first one that
 * answers without failing. download_and_install fetches the file, checks its signature and then
 * its ELF header, and only then replaces the program file.
 */
#include "updater/updater.hpp"

#include "api/status.hpp"
#include "shell/extension.hpp"
#include "updater/install.hpp"

namespace quinsely::updater {
namespace {

constexpr long kHttpOk = 200;
constexpr long kHttpNoContent = 204;  // a dynamic endpoint's "nothing newer"

// An empty install_target stands for the running program's file, which is looked up anew on each
// call.
std::filesystem::path program_file(const std::filesystem::path& install_target) {
    return install_target.empty() ? installed_program() : install_target;
}

}  // namespace

Result<Updater> Updater::from_app(const shell::AppHandle& app, Environment environment) {
    const auto* extension = app.extension<shell::UpdaterExtension>();
    // This fails when the app was set up without the updater extension.
    if (!extension) return fail("the updater extension is not registered");
    return create(extension->settings(), app.config().version, std::move(environment));
}

Result<Updater> Updater::create(const shell::UpdaterConfig& settings,
                                std::string_view running_version, Environment environment) {
    // Every endpoint is checked here, so one bad endpoint fails creation even when an earlier
    // endpoint would have answered.
    if (settings.endpoints.empty()) return fail("no update endpoint is configured");
    for (const auto& endpoint : settings.endpoints) {
        if (auto usable = check_fetchable(endpoint); !usable) {
            return std::unexpected(Error::context("unusable update endpoint", usable.error()));
        }
    }
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::unexpected(Error::context("invalid updater public key", key.error()));
    auto running = Version::parse(running_version);
    if (!running) {
        return fail("the running version \"" + std::string(running_version) +
                    "\" is not a semantic version");
    }
    Updater updater;
    updater.endpoints_ = settings.endpoints;
    updater.key_ = *key;
    updater.running_ = std::move(*running);
    updater.environment_ = std::move(environment);
    return updater;
}

Result<std::optional<Update>> Updater::check() const {
    std::optional<Error> last_failure;
    for (const auto& endpoint : endpoints_) {
        auto found = check_endpoint(endpoint);
        // Any success, "no update" included, ends the search; only failures move on to the next
        // endpoint, and when all of them fail the last failure is returned. create refuses an
        // empty endpoint list, so an Updater it made has a failure recorded by the time the loop
        // finishes.
        if (found) return found;
        last_failure = std::move(found.error());
    }
    return std::unexpected(std::move(*last_failure));
}

std::filesystem::path Updater::program() const {
    return program_file(environment_.install_target);
}

ProgramOwner Updater::program_owner() const {
    return updater::program_owner(program(), environment_.package_database);
}

Result<std::optional<Update>> Updater::check_endpoint(const std::string& endpoint) const {
    auto answer = fetch(endpoint, kMaxManifestBytes);
    if (!answer) return std::unexpected(answer.error());
    // 204 reports that there is no newer release, without a manifest body.
    if (answer->status == kHttpNoContent) return std::nullopt;
    if (answer->status != kHttpOk) {
        return fail("the update endpoint " + shown_url(endpoint) + " answered HTTP " +
                    api::status_text(answer->status));
    }
    const std::string_view text(reinterpret_cast<const char*>(answer->body.data()),
                                answer->body.size());
    auto manifest = read_manifest(text, environment_.platform);
    if (!manifest) return std::unexpected(manifest.error());
    // Versions are compared as parsed semantic versions. An equal or older version means no update
    // even when it lacks this platform's entry, but a newer one without that entry is a failure.
    if (manifest->version <= running_) return std::nullopt;
    if (!manifest->release) {
        return fail("the update " + manifest->version_text + " has no download for " +
                    environment_.platform);
    }
    // The download link is checked here, so check reports an unusable link instead of the download
    // step.
    if (auto usable = check_fetchable(manifest->release->url); !usable) {
        return std::unexpected(Error::context("unusable download link", usable.error()));
    }
    Update update;
    update.version_ = manifest->version_text;
    update.url_ = std::move(manifest->release->url);
    update.signature_ = std::move(manifest->release->signature);
    update.notes_ = std::move(manifest->notes);
    update.key_ = key_;
    // The Update carries its own copies of the key and install target, so it can be installed
    // without the Updater.
    update.install_target_ = environment_.install_target;
    return update;
}

Result<void> Update::download_and_install(const ChunkCallback& on_chunk,
                                          const std::function<void()>& on_download_finished) const {
    auto download = fetch(url_, kMaxUpdateBytes, on_chunk);
    if (!download) return std::unexpected(download.error());
    if (download->status != kHttpOk) {
        return fail("the download " + shown_url(url_) + " answered HTTP " +
                    api::status_text(download->status));
    }
    // The callback runs once the whole body has arrived with status 200, before the signature and
    // executable checks.
    if (on_download_finished) on_download_finished();

    const auto& bytes = download->body;
    // The signature text is parsed only here, so a malformed signature shows up at install time,
    // not during check.
    auto signature = parse_signature(signature_);
    if (!signature) {
        return std::unexpected(
            Error::context("the update's signature is unusable", signature.error()));
    }
    if (auto verified = verify(key_, *signature, bytes); !verified) {
        return std::unexpected(
            Error::context("the update failed its signature check", verified.error()));
    }
    // Bytes reach replace_file only after they match the trusted key and pass the ELF check;
    // program_file is evaluated now, so the target is resolved at install time.
    if (auto executable = check_executable(bytes); !executable) return executable;
    return replace_file(program_file(install_target_), bytes);
}

}  // namespace quinsely::updater
