#include "lib/commands.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>

#include "capture/state.hpp"
#include "error/lock.hpp"
#include "lib/app_state.hpp"
#include "lib/command_args.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "tray/tray.hpp"

namespace quinsely {
namespace {

constexpr const char* kTarget = "quinsely_desktop";

using shell::Invocation;
using shell::Reply;

// Every arm decodes its arguments in table order and stops at the first bad
// one; `Result<Reply>` failures become error replies.
using Arm = Result<Reply> (*)(const Invocation&);

Reply to_reply(Result<Reply> outcome) {
    if (!outcome) return Reply::error(outcome.error().text());
    return std::move(*outcome);
}

Result<Reply> from_void(Result<void> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return Reply::null();
}

std::unexpected<Error> not_available(std::string_view command) {
    return std::unexpected(Error::message(not_available_error(command)));
}

// --- implemented here ---

Result<Reply> set_auth_token(const Invocation& call) {
    auto token = CommandArgs(call).string("token");
    if (!token) return std::unexpected(token.error());
    QLOG_INFO(kTarget, "Auth token set for API calls");
    auto& state = call.app().state<AppState>();
    auto slot = lock_or_error(state.token);
    if (!slot) return std::unexpected(slot.error());
    **slot = std::move(*token);
    return Reply::null();
}

Result<Reply> detected_meeting(const Invocation& call) {
    auto& state = call.app().state<AppState>();
    auto slot = state.detected_capture.lock();
    if (slot.poisoned() || !slot->has_value()) return Reply::null();
    return Reply::json(detector::to_page_json(**slot));
}

Result<Reply> focus_window(const Invocation& call) {
    return from_void(tray::show_and_focus_main_window(call.app()));
}

Result<Reply> active_capture(const Invocation& call) {
    auto live = call.app().state<capture::CaptureState>().live_resource_id();
    return live ? Reply::json(nlohmann::json(*live)) : Reply::null();
}

// --- decoded here, carried out by work that is not in this build yet ---

Result<Reply> permissions(const Invocation&) {
    return not_available("permissions");
}

Result<Reply> fix_permission(const Invocation& call) {
    if (auto permission = CommandArgs(call).permission("permission"); !permission) {
        return std::unexpected(permission.error());
    }
    return not_available("fix_permission");
}

Result<Reply> capture_readiness(const Invocation& call) {
    if (auto mode = CommandArgs(call).capture_mode("mode"); !mode)
        return std::unexpected(mode.error());
    return not_available("capture_readiness");
}

Result<Reply> subscribe_preview(const Invocation& call) {
    if (auto channel = CommandArgs(call).channel("channel"); !channel)
        return std::unexpected(channel.error());
    return not_available("subscribe_preview");
}

Result<Reply> unsubscribe_preview(const Invocation&) {
    return not_available("unsubscribe_preview");
}

Result<Reply> start_capture(const Invocation& call) {
    CommandArgs args(call);
    if (auto target = args.string("targetId"); !target) return std::unexpected(target.error());
    if (auto resource = args.string("resourceId"); !resource)
        return std::unexpected(resource.error());
    return not_available("start_capture");
}

Result<Reply> stop_capture(const Invocation& call) {
    if (auto reason = CommandArgs(call).optional_string("reason"); !reason)
        return std::unexpected(reason.error());
    return not_available("stop_capture");
}

Result<Reply> get_capture_targets(const Invocation& call) {
    if (auto thumbnails = CommandArgs(call).boolean("thumbnails"); !thumbnails) {
        return std::unexpected(thumbnails.error());
    }
    return not_available("get_capture_targets");
}

Result<Reply> preview_start(const Invocation& call) {
    CommandArgs args(call);
    if (auto edl = args.string("edlJson"); !edl) return std::unexpected(edl.error());
    if (auto source = args.string("sourcePath"); !source) return std::unexpected(source.error());
    return not_available("preview_start");
}

Result<Reply> preview_stop(const Invocation&) {
    return not_available("preview_stop");
}

Result<Reply> preview_seek(const Invocation& call) {
    if (auto position = CommandArgs(call).number("positionSeconds"); !position) {
        return std::unexpected(position.error());
    }
    return not_available("preview_seek");
}

Result<Reply> preview_audio(const Invocation& call) {
    if (auto position = CommandArgs(call).number("positionSeconds"); !position) {
        return std::unexpected(position.error());
    }
    return not_available("preview_audio");
}

struct Entry {
    CommandInfo info;
    Arm arm;
};

constexpr Entry kTable[] = {
    {{"permissions", CommandThread::Main}, permissions},
    {{"fix_permission", CommandThread::Main}, fix_permission},
    {{"capture_readiness", CommandThread::Main}, capture_readiness},
    {{"focus_window", CommandThread::Main}, focus_window},
    {{"set_auth_token", CommandThread::Main}, set_auth_token},
    {{"detected_meeting", CommandThread::Main}, detected_meeting},
    {{"active_capture", CommandThread::Main}, active_capture},
    {{"subscribe_preview", CommandThread::Main}, subscribe_preview},
    {{"unsubscribe_preview", CommandThread::Main}, unsubscribe_preview},
    {{"start_capture", CommandThread::Async}, start_capture},
    {{"stop_capture", CommandThread::Async}, stop_capture},
    {{"get_capture_targets", CommandThread::Async}, get_capture_targets},
    {{"preview_start", CommandThread::Main}, preview_start},
    {{"preview_stop", CommandThread::Main}, preview_stop},
    {{"preview_seek", CommandThread::Main}, preview_seek},
    {{"preview_audio", CommandThread::Main}, preview_audio},
};

constexpr auto kInfos = [] {
    std::array<CommandInfo, std::size(kTable)> infos{};
    for (std::size_t i = 0; i < infos.size(); ++i) infos[i] = kTable[i].info;
    return infos;
}();

}  // namespace

std::span<const CommandInfo> command_table() {
    return kInfos;
}

std::string not_available_error(std::string_view command) {
    return std::string(command) + " is not available in this build yet";
}

bool handle_command(Invocation& invocation) {
    for (const auto& entry : kTable) {
        if (entry.info.name != invocation.command()) continue;
        if (entry.info.thread == CommandThread::Main) {
            invocation.respond(to_reply(entry.arm(invocation)));
        } else {
            // Detached: the task answers the page when it ends. A panic inside
            // still answers (the responder's "gave no reply" error).
            invocation.app().runtime().spawn(
                [call = invocation, arm = entry.arm] { call.respond(to_reply(arm(call))); },
                "quinsely-command");
        }
        return true;
    }
    return false;
}

}  // namespace quinsely
