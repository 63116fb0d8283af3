/*
 * Reads one command's JSON arguments by key and checks their type. Every getter except
 * `optional_string` goes through the private `value` lookup. Each failure becomes a shell argument
 * error, built by `error`, that names the command, the key and a detail. `describe` and
 * `invalid_type` word that detail when a value has the wrong JSON type. Enum arguments are matched
 * by name against a name table through the template `name`.
 */
#include "lib/command_args.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace quinsely {
namespace {

// How the argument error names what it found, e.g. "integer `5`".
std::string describe(const nlohmann::json& value) {
    // A string is written as its JSON text, which already carries quotes, so it gets no backticks:
    // the string abc shows as string "abc". Binary and discarded values fall to the default.
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean `" + util::compact(value) + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + util::compact(value) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + util::compact(value) + "`";
        case nlohmann::json::value_t::string:
            return "string " + util::compact(value);
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// For the integer 5 and "a string" this gives: invalid type: integer `5`, expected a string.
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace

std::unexpected<Error> CommandArgs::error(std::string_view key, std::string_view detail) const {
    return std::unexpected(
        Error::message(shell::invalid_args_error(invocation_.command(), key, detail)));
}

Result<const nlohmann::json*> CommandArgs::value(std::string_view key) const {
    const auto& args = invocation_.args();
    // This check comes before the lookup because `find` on a non-object JSON value returns
    // `end()`. Without it, an array or null argument set would be reported as a missing key.
    if (!args.is_object()) return error(key, "the arguments are not a JSON object");
    auto found = args.find(key);
    if (found == args.end()) {
        return error(
            key, "command " + invocation_.command() + " missing required key " + std::string(key));
    }
    // The pointer refers into the invocation's arguments, so it is valid only as long as the
    // invocation is.
    return &*found;
}

Result<std::string> CommandArgs::string(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::unexpected(found.error());
    if (!(*found)->is_string()) return error(key, invalid_type(**found, "a string"));
    return (*found)->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
    const auto& args = invocation_.args();
    if (!args.is_object()) return error(key, "the arguments are not a JSON object");
    auto found = args.find(key);
    // A key that is present with the value null counts as absent, so null and a missing key both
    // give an empty optional.
    if (found == args.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return error(key, invalid_type(*found, "a string"));
    return std::optional<std::string>(found->get<std::string>());
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::unexpected(found.error());
    if (!(*found)->is_boolean()) return error(key, invalid_type(**found, "a boolean"));
    return (*found)->get<bool>();
}

Result<double> CommandArgs::number(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::unexpected(found.error());
    // `is_number` accepts integers as well as floats, so 5 decodes as 5.0. The expected wording
    // f64 is what the page sees.
    if (!(*found)->is_number()) return error(key, invalid_type(**found, "f64"));
    return (*found)->get<double>();
}

template <class E, std::size_t N>
Result<E> CommandArgs::name(std::string_view key, const std::string_view (&names)[N]) const {
    auto text = string(key);
    if (!text) return std::unexpected(text.error());
    for (std::size_t i = 0; i < N; ++i) {
        // The position in `names` is cast to the enum, so each name table must list its names in
        // the enum's declared order. The match is exact and case-sensitive.
        if (names[i] == *text) return static_cast<E>(i);
    }
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) {
        // Joins the names into a readable list: a, b, c give `a`, `b` or `c`; two names give `a`
        // or `b`; one gives just `a`.
        expected += (i == 0 ? "" : i + 1 == N ? " or " : ", ");
        expected += "`" + std::string(names[i]) + "`";
    }
    return error(key, "unknown variant `" + *text + "`, expected one of " + expected);
}

Result<permissions::Permission> CommandArgs::permission(std::string_view key) const {
    return name<permissions::Permission>(key, permissions::kPermissionNames);
}

Result<permissions::CaptureMode> CommandArgs::capture_mode(std::string_view key) const {
    return name<permissions::CaptureMode>(key, permissions::kCaptureModeNames);
}

Result<shell::Channel> CommandArgs::channel(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::unexpected(found.error());
    // The invocation decides whether the value is a channel reference. Anything it rejects gets
    // the invalid-type error, which names the expected form.
    auto channel = invocation_.channel(**found);
    if (!channel)
        return error(key, invalid_type(**found, "a channel reference (\"__CHANNEL__:<id>\")"));
    return *channel;
}

}  // namespace quinsely
