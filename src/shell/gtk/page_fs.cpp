// File access for the page, confined to the directories its capability names
// (the application's config, data, local-data, cache and log directories).
// Paths must be absolute and may not climb with ".."; each is opened below its
// scope directory with symlinks refused (scoped_files). The work runs off the
// main thread.
#include <glib.h>

#include <filesystem>

#include "runtime/task.hpp"
#include "shell/config.hpp"
#include "shell/gtk/page_calls.hpp"
#include "shell/gtk/scoped_files.hpp"
#include "util/json.hpp"

namespace quinsely::shell::gtk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using scoped_files::Place;

// Checks each capability alone, as a one-capability Config, so only the fs_scope of capabilities
// that grant this origin and window label is collected. Example: two capabilities grant the page,
// naming the config and log directories; a third capability for another window adds nothing.
std::vector<fs::path> scope_of(const Invocation& call) {
    std::vector<fs::path> scope;
    for (const auto& capability : call.app().config().capabilities) {
        Config single;
        single.capabilities = {capability};
        if (origin_granted(single, call.origin(), call.window_label())) {
            scope.insert(scope.end(), capability.fs_scope.begin(), capability.fs_scope.end());
        }
    }
    return scope;
}

// The files of the granted capabilities the page may not change.
std::vector<fs::path> kept_of(const Invocation& call) {
    // Unlike scope_of, takes the kept files of every configured capability, without checking
    // whether it grants this page.
    std::vector<fs::path> kept;
    for (const auto& capability : call.app().config().capabilities) {
        kept.insert(kept.end(), capability.fs_kept.begin(), capability.fs_kept.end());
    }
    return kept;
}

// Changes makes the task refuse paths listed as kept before the body runs; Reads skips that check.
enum class Access { Reads, Changes };

// Runs `body` for the path named by the "path" argument on a blocking task.
PageCall path_call(std::string permission, Access access,
                   std::function<Result<Reply>(const Place&, const CallArgs&)> body) {
    // On the calling thread it reads "path", resolves it against the page's scope and gathers the
    // kept files. Argument and scope errors reply at once, and only a resolved Place reaches the
    // blocking task.
    return {
        std::move(permission), [access, body = std::move(body)](Invocation& call) {
            auto text = CallArgs(call).string("path");
            if (!text) return call.respond(Reply::error(text.error().text()));
            auto place = scoped_files::place(*text, scope_of(call));
            if (!place) return call.respond(Reply::error(place.error().text()));
            std::vector<fs::path> kept;
            if (access == Access::Changes) kept = kept_of(call);
            call.app().runtime().spawn_blocking(
                [call, place = std::move(*place), kept = std::move(kept), body] {
                    // Checked inside the task because refuse_kept opens and stats the place's
                    // parent directory.
                    if (auto allowed = scoped_files::refuse_kept(place, kept); !allowed) {
                        return call.respond(Reply::error(allowed.error().text()));
                    }
                    // CallArgs only keeps a reference, so the body reads its other arguments from
                    // the task's copy of the invocation.
                    CallArgs args(call);
                    auto reply = body(place, args);
                    call.respond(reply ? std::move(*reply) : Reply::error(reply.error().text()));
                },
                "quinsely-fs");
        }};
}

Result<Reply> read_file(const Place& place, const CallArgs&) {
    auto data = scoped_files::read(place);
    if (!data) return std::unexpected(data.error());
    // Answers the file's raw bytes rather than JSON.
    return Reply::raw(std::vector<std::uint8_t>(data->begin(), data->end()));
}

Result<Reply> read_text_file(const Place& place, const CallArgs&) {
    auto data = scoped_files::read(place);
    if (!data) return std::unexpected(data.error());
    // Checked here because a JSON string has to be valid UTF-8, and nlohmann's serialiser rejects
    // anything else.
    if (!g_utf8_validate(data->data(), static_cast<gssize>(data->size()), nullptr)) {
        return fail(place.shown + " is not UTF-8 text");
    }
    return Reply::json(json(std::move(*data)));
}

// "data" is a list of byte values; "append" defaults to false, which replaces the whole file.
Result<Reply> write_file(const Place& place, const CallArgs& args) {
    auto data = args.bytes("data");
    if (!data) return std::unexpected(data.error());
    auto append = args.flag("append", false);
    if (!append) return std::unexpected(append.error());
    // Views the bytes as characters without copying them, for the write call that takes text.
    std::string_view view(reinterpret_cast<const char*>(data->data()), data->size());
    if (auto written = scoped_files::write(place, view, *append); !written) {
        return std::unexpected(written.error());
    }
    return Reply::null();
}

// Same as write_file, except the contents come as a text string.
Result<Reply> write_text_file(const Place& place, const CallArgs& args) {
    auto contents = args.string("contents");
    if (!contents) return std::unexpected(contents.error());
    auto append = args.flag("append", false);
    if (!append) return std::unexpected(append.error());
    if (auto written = scoped_files::write(place, *contents, *append); !written) {
        return std::unexpected(written.error());
    }
    return Reply::null();
}

// Never fails: a missing path, a missing root or a walk refused for leaving the scope all answer
// false.
Result<Reply> exists(const Place& place, const CallArgs&) {
    return Reply::json(json(scoped_files::exists(place)));
}

Result<Reply> read_dir(const Place& place, const CallArgs&) {
    auto entries = scoped_files::list(place);
    if (!entries) return std::unexpected(entries.error());
    // A symlink is listed as itself, with isDirectory and isFile both false, because list stats
    // each entry without following links.
    util::PageJson list = util::PageJson::array();
    for (const auto& found : *entries) {
        util::PageJson entry;
        entry["name"] = found.name;
        entry["isDirectory"] = found.is_directory;
        entry["isFile"] = found.is_file;
        entry["isSymlink"] = found.is_symlink;
        list.push_back(std::move(entry));
    }
    return Reply::json(list);
}

// With "recursive" it also creates the missing directories above, the scope root included; without
// it, the parent has to exist.
Result<Reply> make_dir(const Place& place, const CallArgs& args) {
    auto recursive = args.flag("recursive", false);
    if (!recursive) return std::unexpected(recursive.error());
    if (auto made = scoped_files::make_dir(place, *recursive); !made) {
        return std::unexpected(made.error());
    }
    return Reply::null();
}

// Without "recursive" only a file or an empty directory goes. With it, a whole tree goes and a
// place that is already missing counts as done.
Result<Reply> remove(const Place& place, const CallArgs& args) {
    auto recursive = args.flag("recursive", false);
    if (!recursive) return std::unexpected(recursive.error());
    if (auto removed = scoped_files::remove(place, *recursive); !removed) {
        return std::unexpected(removed.error());
    }
    return Reply::null();
}

}  // namespace

// mkdir needs only "fs:default", yet it is a Changes call, so kept files still block it; writing
// and removing each need a permission of their own.
PageCalls fs_calls() {
    constexpr const char* kRead = "fs:default";
    return {
        {"read_file", path_call(kRead, Access::Reads, read_file)},
        {"read_text_file", path_call(kRead, Access::Reads, read_text_file)},
        {"exists", path_call(kRead, Access::Reads, exists)},
        {"read_dir", path_call(kRead, Access::Reads, read_dir)},
        {"mkdir", path_call(kRead, Access::Changes, make_dir)},
        {"write_file", path_call("fs:allow-write-file", Access::Changes, write_file)},
        {"write_text_file",
         path_call("fs:allow-write-text-file", Access::Changes, write_text_file)},
        {"remove", path_call("fs:allow-remove", Access::Changes, remove)},
    };
}

}  // namespace quinsely::shell::gtk
