#include "source_asset.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace media_engine {
namespace {

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::optional<std::string> local_file(const std::string& source_path, const std::string& uri) {
    if (!source_path.starts_with("file://") && !source_path.starts_with("http://") &&
        !source_path.starts_with("https://")) {
        return source_path;
    }
    if (!uri.starts_with("file://")) return std::nullopt;
    const GCharPtr file(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    if (!file) return std::nullopt;
    return std::string(file.get());
}

std::expected<FileIdentity, int> identity_of(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::unexpected(errno);
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                        nanoseconds(info.st_ctim)};
}

std::optional<std::string> irregular_file_refusal(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
    const char* kind = "a special file";
    if (S_ISFIFO(info.st_mode)) kind = "a FIFO";
    if (S_ISDIR(info.st_mode)) kind = "a folder";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) kind = "a device";
    if (S_ISSOCK(info.st_mode)) kind = "a socket";
    return std::string("Source is ") + kind + ", not a regular file";
}

namespace detail {
namespace {

constexpr const char* kIdentityKey = "quinsely-source-identity";

// A copy taken under the object's data lock: another thread may replace the
// stored identity meanwhile.
std::optional<FileIdentity> stored_identity(GESUriClipAsset* asset) {
    std::optional<FileIdentity> copy;
    g_object_dup_data(
        G_OBJECT(asset), kIdentityKey,
        [](gpointer data, gpointer out) -> gpointer {
            if (data)
                *static_cast<std::optional<FileIdentity>*>(out) = *static_cast<FileIdentity*>(data);
            return nullptr;
        },
        &copy);
    return copy;
}

void store_identity(GESUriClipAsset* asset, const FileIdentity& identity) {
    g_object_set_data_full(G_OBJECT(asset), kIdentityKey, new FileIdentity(identity),
                           [](gpointer data) { delete static_cast<FileIdentity*>(data); });
}

// The editing services cannot drop an asset from their cache, and one
// reloaded in place keeps the streams of the old file beside the new ones
// (a clip made from it then plays an old stream). So every version of a
// file gets an asset of its own, under a spelling of the URI that names the
// same file: version n has n "./" segments before the file name.
std::string version_uri(const std::string& uri, std::size_t version) {
    const std::size_t name = uri.rfind('/') + 1;
    std::string spelled = uri.substr(0, name);
    for (std::size_t i = 0; i < version; ++i) spelled += "./";
    return spelled + uri.substr(name);
}

// Versions of one file kept apart; past this many rewrites in one run the
// last version is reloaded in place.
constexpr std::size_t kMaxVersions = 64;

}  // namespace

GObjectPtr<GESUriClipAsset> request_current_asset(const std::string& source_path,
                                                  const std::string& uri, GError** error) {
    const auto file = local_file(source_path, uri);
    // Taken before the file is examined: a change while it is examined shows
    // as a difference next time rather than going unnoticed.
    std::optional<FileIdentity> now;
    if (file) {
        if (auto found = identity_of(*file)) now = *found;
    }
    if (!now) {
        return GObjectPtr<GESUriClipAsset>::adopt(
            ges_uri_clip_asset_request_sync(uri.c_str(), error));
    }
    for (std::size_t version = 0;; ++version) {
        const std::string spelled = version_uri(uri, version);
        // Only an asset already in the cache and fully loaded comes back here.
        auto cached = GObjectPtr<GESAsset>::adopt(
            ges_asset_request(GES_TYPE_URI_CLIP, spelled.c_str(), nullptr));
        const bool current = cached && GES_IS_URI_CLIP_ASSET(cached.get()) &&
                             stored_identity(GES_URI_CLIP_ASSET(cached.get())) == now;
        if (current) return cached.as<GESUriClipAsset>();
        // An asset examined by someone else, at an unknown time, is not
        // trusted either.
        if (cached && version + 1 < kMaxVersions) continue;
        if (cached) ges_asset_needs_reload(GES_TYPE_URI_CLIP, spelled.c_str());
        auto asset = GObjectPtr<GESUriClipAsset>::adopt(
            ges_uri_clip_asset_request_sync(spelled.c_str(), error));
        if (asset) store_identity(asset.get(), *now);
        return asset;
    }
}

}  // namespace detail
}  // namespace media_engine
