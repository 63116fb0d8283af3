/*
 * Turns manifest JSON text into a Manifest for one platform key and reports the first missing or
 * mistyped field as a failure. The top-level version must parse as a semantic version. notes and
 * pub_date may be absent or null. platforms must be an object, but a missing entry for the
 * requested platform is left for the caller to judge. platform_key gives the key this build looks
 * up.
 */
#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

namespace quinsely::updater {
namespace {

using nlohmann::json;

// A missing key and a non-string value give different texts, and both texts name the key and where
// it was looked for.
Result<std::string> string_field(const json& object, std::string_view where, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return fail(std::string(where) + " has no \"" + key + "\"");
    if (!found->is_string())
        return fail("\"" + std::string(key) + "\" in " + std::string(where) + " is not a string");
    return found->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const json& object, const char* key) {
    auto found = object.find(key);
    // JSON null counts as absent, so {"notes": null} yields an empty optional rather than a
    // failure.
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string())
        return fail("\"" + std::string(key) + "\" in the manifest is not a string");
    return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

// Only 64-bit RISC-V has a key; other RISC-V widths and any unlisted architecture stop the build.
std::string_view platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__arm__)
    return "linux-armv7";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__riscv) && __riscv_xlen == 64
    return "linux-riscv64";
#else
#error "no update platform key for this architecture"
#endif
}

Result<Manifest> read_manifest(std::string_view text, std::string_view platform) {
    // With exceptions turned off, malformed text yields a discarded value instead of throwing, and
    // the next line checks for it.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return fail("the manifest is not JSON");
    if (!document.is_object()) return fail("the manifest is not a JSON object");

    Manifest manifest;
    auto version = string_field(document, "the manifest", "version");
    if (!version) return std::unexpected(version.error());
    auto parsed = Version::parse(*version);
    if (!parsed)
        return fail("the manifest's version \"" + *version + "\" is not a semantic version");
    manifest.version = std::move(*parsed);
    // The text is kept so that messages and the Update show the version as the manifest wrote it.
    manifest.version_text = std::move(*version);

    auto notes = optional_string(document, "notes");
    if (!notes) return std::unexpected(notes.error());
    manifest.notes = std::move(*notes);
    auto pub_date = optional_string(document, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    manifest.pub_date = std::move(*pub_date);

    auto platforms = document.find("platforms");
    if (platforms == document.end()) return fail("the manifest has no \"platforms\"");
    if (!platforms->is_object()) return fail("the manifest's \"platforms\" is not an object");
    auto entry = platforms->find(std::string(platform));
    // A missing entry for this platform is not an error here: release stays empty and the updater
    // decides whether that matters.
    if (entry == platforms->end()) return manifest;
    const std::string where = "the manifest's entry \"" + std::string(platform) + "\"";
    if (!entry->is_object()) return fail(where + " is not an object");
    auto url = string_field(*entry, where, "url");
    if (!url) return std::unexpected(url.error());
    auto signature = string_field(*entry, where, "signature");
    if (!signature) return std::unexpected(signature.error());
    manifest.release = PlatformRelease{std::move(*url), std::move(*signature)};
    return manifest;
}

}  // namespace quinsely::updater
