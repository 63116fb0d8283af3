/*
 * Builds each kind of reply. JSON replies keep compact JSON text, raw replies keep bytes, and
 * errors keep both the plain text and that text encoded as a JSON string.
 */
#include "shell/types.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace quinsely::shell {

Reply Reply::json_text(std::string json_text) {
    Reply reply(Kind::Json);
    reply.text_ = std::move(json_text);
    return reply;
}

Reply Reply::json(const nlohmann::json& value) {
    return json_text(util::compact(value));
}
Reply Reply::json(const nlohmann::ordered_json& value) {
    return json_text(util::compact(value));
}
Reply Reply::null() {
    return json_text("null");
}

Reply Reply::raw(std::vector<std::uint8_t> bytes) {
    Reply reply(Kind::Raw);
    reply.bytes_ = std::move(bytes);
    return reply;
}

Reply Reply::error(std::string text) {
    Reply reply(Kind::Error);
    // For example, the text `no file` is stored here as `"no file"`, with any inner quotes
    // escaped.
    reply.text_ = util::compact(nlohmann::json(text));
    reply.error_ = std::move(text);
    return reply;
}

}  // namespace quinsely::shell
