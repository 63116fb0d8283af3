// File access for the page, confined to the directories its capability names
// (the application's config, data, local-data, cache and log directories).
// Paths must be absolute and may not climb with "..": what is checked is then
// exactly what the system opens. The work runs off the main thread.
#include <gio/gio.h>

#include <filesystem>
#include <system_error>

#include "runtime/task.hpp"
#include "shell/config.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/page_calls.hpp"
#include "util/json.hpp"

namespace quinsely::shell::gtk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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

// A path component that is a symlink to nothing: writing through it would
// create its target, wherever that is.
bool through_dangling_link(const fs::path& path) {
    fs::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        std::error_code ec;
        auto status = fs::symlink_status(prefix, ec);
        if (ec || !fs::exists(status)) return false;
        if (fs::is_symlink(status) && !fs::exists(prefix, ec)) return true;
    }
    return false;
}

Result<fs::path> allowed_path(const Invocation& call, const std::string& text) {
    const fs::path path(text);
    if (text.empty() || !path.is_absolute()) {
        return fail("file access needs an absolute path: \"" + text + "\"");
    }
    for (const auto& part : path) {
        if (part == "..") return fail("file access refuses paths with \"..\": " + text);
    }
    if (!FsExtension::in_scope(path, scope_of(call)) || through_dangling_link(path)) {
        return fail("file access is limited to the application's directories: " + text +
                    " is outside them");
    }
    return path.lexically_normal();
}

Error gio_failure(const char* doing, const fs::path& path, const ErrorSlot& error) {
    return Error::message(std::string("cannot ") + doing + " " + path.string() + ": " +
                          error.message());
}

// Runs `body` for the path named by the "path" argument on a blocking task.
PageCall path_call(std::string permission,
                   std::function<Result<Reply>(const fs::path&, const CallArgs&)> body) {
    return {
        std::move(permission), [body = std::move(body)](Invocation& call) {
            auto text = CallArgs(call).string("path");
            if (!text) return call.respond(Reply::error(text.error().text()));
            auto path = allowed_path(call, *text);
            if (!path) return call.respond(Reply::error(path.error().text()));
            call.app().runtime().spawn_blocking(
                [call, path = *path, body] {
                    CallArgs args(call);
                    auto reply = body(path, args);
                    call.respond(reply ? std::move(*reply) : Reply::error(reply.error().text()));
                },
                "quinsely-fs");
        }};
}

Result<std::string> load(const fs::path& path) {
    auto file = adopt(g_file_new_for_path(path.c_str()));
    gchar* contents = nullptr;
    gsize length = 0;
    ErrorSlot error;
    if (!g_file_load_contents(file.get(), nullptr, &contents, &length, nullptr, error.out())) {
        return std::unexpected(gio_failure("read", path, error));
    }
    GCharPtr owned(contents);
    return std::string(contents, length);
}

Result<void> store(const fs::path& path, std::string_view data, bool append) {
    auto file = adopt(g_file_new_for_path(path.c_str()));
    ErrorSlot error;
    if (!append) {
        if (!g_file_replace_contents(file.get(), data.data(), data.size(), nullptr, FALSE,
                                     G_FILE_CREATE_NONE, nullptr, nullptr, error.out())) {
            return std::unexpected(gio_failure("write", path, error));
        }
        return {};
    }
    auto stream = adopt(g_file_append_to(file.get(), G_FILE_CREATE_NONE, nullptr, error.out()));
    if (!stream ||
        !g_output_stream_write_all(G_OUTPUT_STREAM(stream.get()), data.data(), data.size(), nullptr,
                                   nullptr, error.out()) ||
        !g_output_stream_close(G_OUTPUT_STREAM(stream.get()), nullptr, error.out())) {
        return std::unexpected(gio_failure("write", path, error));
    }
    return {};
}

Result<Reply> read_file(const fs::path& path, const CallArgs&) {
    auto data = load(path);
    if (!data) return std::unexpected(data.error());
    return Reply::raw(std::vector<std::uint8_t>(data->begin(), data->end()));
}

Result<Reply> read_text_file(const fs::path& path, const CallArgs&) {
    auto data = load(path);
    if (!data) return std::unexpected(data.error());
    if (!g_utf8_validate(data->data(), static_cast<gssize>(data->size()), nullptr)) {
        return fail(path.string() + " is not UTF-8 text");
    }
    return Reply::json(json(std::move(*data)));
}

Result<Reply> write_file(const fs::path& path, const CallArgs& args) {
    auto data = args.bytes("data");
    if (!data) return std::unexpected(data.error());
    auto append = args.flag("append", false);
    if (!append) return std::unexpected(append.error());
    std::string_view view(reinterpret_cast<const char*>(data->data()), data->size());
    if (auto written = store(path, view, *append); !written)
        return std::unexpected(written.error());
    return Reply::null();
}

Result<Reply> write_text_file(const fs::path& path, const CallArgs& args) {
    auto contents = args.string("contents");
    if (!contents) return std::unexpected(contents.error());
    auto append = args.flag("append", false);
    if (!append) return std::unexpected(append.error());
    if (auto written = store(path, *contents, *append); !written) {
        return std::unexpected(written.error());
    }
    return Reply::null();
}

Result<Reply> exists(const fs::path& path, const CallArgs&) {
    auto file = adopt(g_file_new_for_path(path.c_str()));
    return Reply::json(json(static_cast<bool>(g_file_query_exists(file.get(), nullptr))));
}

Result<Reply> read_dir(const fs::path& path, const CallArgs&) {
    auto dir = adopt(g_file_new_for_path(path.c_str()));
    ErrorSlot error;
    auto entries = adopt(g_file_enumerate_children(
        dir.get(),
        G_FILE_ATTRIBUTE_STANDARD_NAME "," G_FILE_ATTRIBUTE_STANDARD_TYPE
                                       "," G_FILE_ATTRIBUTE_STANDARD_IS_SYMLINK,
        G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, error.out()));
    if (!entries) return std::unexpected(gio_failure("list", path, error));
    util::PageJson list = util::PageJson::array();
    for (;;) {
        ErrorSlot next_error;
        auto info = adopt(g_file_enumerator_next_file(entries.get(), nullptr, next_error.out()));
        if (next_error) return std::unexpected(gio_failure("list", path, next_error));
        if (!info) break;
        const GFileType type = g_file_info_get_file_type(info.get());
        util::PageJson entry;
        entry["name"] = g_file_info_get_name(info.get());
        entry["isDirectory"] = type == G_FILE_TYPE_DIRECTORY;
        entry["isFile"] = type == G_FILE_TYPE_REGULAR;
        entry["isSymlink"] = static_cast<bool>(g_file_info_get_is_symlink(info.get()));
        list.push_back(std::move(entry));
    }
    return Reply::json(list);
}

Result<Reply> make_dir(const fs::path& path, const CallArgs& args) {
    auto recursive = args.flag("recursive", false);
    if (!recursive) return std::unexpected(recursive.error());
    auto dir = adopt(g_file_new_for_path(path.c_str()));
    ErrorSlot error;
    const bool made = *recursive
                          ? g_file_make_directory_with_parents(dir.get(), nullptr, error.out())
                          : g_file_make_directory(dir.get(), nullptr, error.out());
    if (!made && !(*recursive && error.matches(G_IO_ERROR, G_IO_ERROR_EXISTS))) {
        return std::unexpected(gio_failure("create the directory", path, error));
    }
    return Reply::null();
}

Result<Reply> remove(const fs::path& path, const CallArgs& args) {
    auto recursive = args.flag("recursive", false);
    if (!recursive) return std::unexpected(recursive.error());
    if (*recursive) {
        std::error_code ec;
        fs::remove_all(path, ec);  // does not follow symlinks
        if (ec) return fail("cannot remove " + path.string() + ": " + ec.message());
        return Reply::null();
    }
    auto file = adopt(g_file_new_for_path(path.c_str()));
    ErrorSlot error;
    if (!g_file_delete(file.get(), nullptr, error.out())) {
        return std::unexpected(gio_failure("remove", path, error));
    }
    return Reply::null();
}

}  // namespace

PageCalls fs_calls() {
    constexpr const char* kRead = "fs:default";
    return {
        {"read_file", path_call(kRead, read_file)},
        {"read_text_file", path_call(kRead, read_text_file)},
        {"exists", path_call(kRead, exists)},
        {"read_dir", path_call(kRead, read_dir)},
        {"mkdir", path_call(kRead, make_dir)},
        {"write_file", path_call("fs:allow-write-file", write_file)},
        {"write_text_file", path_call("fs:allow-write-text-file", write_text_file)},
        {"remove", path_call("fs:allow-remove", remove)},
    };
}

}  // namespace quinsely::shell::gtk
