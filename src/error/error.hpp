// The one error type of the agent's native side.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quinsely {

// Anything that can stand as the underlying error of an `Error::Context`.
class ErrorSource {
public:
    virtual ~ErrorSource() = default;
    virtual std::string text() const = 0;
    // Developer-facing rendering; defaults to the text in quotes.
    virtual std::string debug() const;
    virtual const ErrorSource* cause() const { return nullptr; }
};

// Error types from libraries and other modules plug in by exposing `text()`.
template <class E>
concept HasErrorText = requires(const E& e) {
    { e.text() } -> std::convertible_to<std::string>;
};

class Error final : public ErrorSource {
public:
    enum class Kind { Message, Context };

    static Error message(std::string text);
    // Wraps `source` under a fixed sentence that says what was being done.
    static Error context(std::string context, Error source);
    template <HasErrorText E>
    static Error context(std::string context_text, E source);
    static Error context(std::string context_text, std::shared_ptr<const ErrorSource> source);

    // The error of a lock whose holder left by an exception.
    static Error poisoned_lock();

    Kind kind() const { return kind_; }
    bool is_message() const { return kind_ == Kind::Message; }
    // For `Message` the message, for `Context` the context sentence.
    const std::string& own_text() const { return text_; }

    std::string text() const override;
    std::string debug() const override;
    const ErrorSource* cause() const override { return source_.get(); }

    // The failure reply of a native command: the text as a JSON string (or the
    // JSON string of the writer's own error when the text cannot be written).
    std::string to_json() const;

    friend bool operator==(const Error& a, const Error& b) { return a.text() == b.text(); }

private:
    Error(Kind kind, std::string text, std::shared_ptr<const ErrorSource> source)
        : kind_(kind), text_(std::move(text)), source_(std::move(source)) {}

    Kind kind_;
    std::string text_;
    std::shared_ptr<const ErrorSource> source_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error::message(std::move(text)));
}

namespace detail {
template <class E>
class SourceAdapter final : public ErrorSource {
public:
    explicit SourceAdapter(E e) : e_(std::move(e)) {}
    std::string text() const override { return std::string(e_.text()); }
    std::string debug() const override {
        if constexpr (requires { e_.debug(); }) {
            return std::string(e_.debug());
        } else {
            return ErrorSource::debug();
        }
    }

private:
    E e_;
};
}  // namespace detail

template <HasErrorText E>
Error Error::context(std::string context_text, E source) {
    if constexpr (std::same_as<std::remove_cvref_t<E>, Error>) {
        return context(std::move(context_text), std::make_shared<const Error>(std::move(source)));
    } else {
        return context(std::move(context_text),
                       std::make_shared<const detail::SourceAdapter<E>>(std::move(source)));
    }
}

inline Error Error::context(std::string context_text, Error source) {
    return context(std::move(context_text), std::make_shared<const Error>(std::move(source)));
}

// The `Context` operation on results: a success passes unchanged, a failure is
// wrapped into `Error::Context` with the given sentence.
template <class T, HasErrorText E>
Result<T> context(std::expected<T, E> result, std::string context_text) {
    if (result) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*result);
        }
    }
    return std::unexpected(Error::context(std::move(context_text), std::move(result.error())));
}

// Quoted, escaped form of a text for debug renderings.
std::string debug_quote(std::string_view text);

}  // namespace quinsely
