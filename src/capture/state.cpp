/*
 * Gives Ending its text and debug forms, builds the "capture-ended" payload from an ending, and
 * answers CaptureState's two questions by reading the session slot under its lock. Only Failed
 * carries text, and only WindowClosed adds a reason.
 */
#include "capture/state.hpp"

#include <fmt/format.h>

namespace quinsely::capture {

// A text as a quoted string literal with escapes, as debug output writes it.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    // Bytes are escaped one at a time, so UTF-8 bytes from 0x80 upward are copied unchanged.
    for (const unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::optional<std::string> Ending::text() const {
    if (kind_ != Kind::Failed) return std::nullopt;
    return text_;
}

std::string Ending::debug() const {
    switch (kind_) {
        case Kind::Stopped:
            return "Stopped";
        case Kind::WindowClosed:
            return "WindowClosed";
        case Kind::Failed:
            return "Failed(" + debug_quoted(text_) + ")";
    }
    // Unreachable for the three kinds; it gives every path a return.
    return {};
}

util::PageJson ended_payload(const std::string& resource_id, const Ending& ending) {
    util::PageJson payload = util::PageJson::object();
    payload["resourceId"] = resource_id;
    if (auto text = ending.text()) payload["error"] = *text;
    // A plain stop gives only "resourceId".
    if (ending.kind() == Ending::Kind::WindowClosed) payload["reason"] = "window-closed";
    return payload;
}

std::optional<std::string> CaptureState::live_resource_id() {
    auto slot = running_.lock();
    // A session with an ending was asked to stop, so it is no longer live; a poisoned slot reports
    // none.
    if (slot.poisoned() || !slot->running || slot->running->ending) return std::nullopt;
    return slot->running->resource_id;
}

bool CaptureState::is_idle() {
    auto slot = running_.lock();
    if (slot.poisoned()) return false;
    // A start that passed its checks but has not stored its session counts as busy.
    return !slot->running && !slot->starting;
}

}  // namespace quinsely::capture
