/*
 * An error is either a plain message or a context line over an optional source, and text joins the
 * chain with ": ". debug renders the same chain in a structured form with quoted strings, and
 * to_json encodes the text as a JSON string.
 */
#include "error/error.hpp"

#include <nlohmann/json.hpp>

namespace quinsely {

std::string ErrorSource::debug() const { return debug_quote(text()); }

Error Error::message(std::string text) { return Error(Kind::Message, std::move(text), nullptr); }

Error Error::context(std::string context_text, std::shared_ptr<const ErrorSource> source) {
    return Error(Kind::Context, std::move(context_text), std::move(source));
}

Error Error::poisoned_lock() { return message("poisoned lock: another task failed inside"); }

std::string Error::text() const {
    if (kind_ == Kind::Message || !source_) return text_;
    // Example: context "saving" over the message "disk full" gives "saving: disk full". A context
    // without a source gives only its own text.
    return text_ + ": " + source_->text();
}

std::string Error::debug() const {
    // Example: Message("disk full"), or Context { context: "saving", source: Message("disk full")
    // }, with None for a missing source.
    if (kind_ == Kind::Message) return "Message(" + debug_quote(text_) + ")";
    return "Context { context: " + debug_quote(text_) +
           ", source: " + (source_ ? source_->debug() : std::string("None")) + " }";
}

std::string Error::to_json() const {
    try {
        return nlohmann::json(text()).dump();
    } catch (const nlohmann::json::exception& writer_error) {
        // The writer refuses text it cannot encode (invalid UTF-8); its own
        // message is plain ASCII and always writable.
        return nlohmann::json(std::string(writer_error.what()))
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // Only the quote, backslash, newline, carriage return and tab are escaped. Every other byte
    // passes through unchanged.
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace quinsely
