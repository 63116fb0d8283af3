/*
 * Tests how Error renders itself as plain text, as JSON and as debug output, and how it walks its
 * cause chain. It also tests the context helper on std::expected results and the error
 * lock_or_error gives for a poisoned or healthy runtime::Guarded. The checks cover nested
 * contexts, escaping, an invalid byte in the JSON output, and a Guarded of two different value
 * types.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "error/lock.hpp"

namespace quinsely {
namespace {

// A minimal source type with only text(), which shows that Error::context accepts a source that is
// not itself an Error.
struct ShellError {
    std::string text() const { return "window is gone"; }
};

TEST(Error, TextsAndCauses) {
    struct Case {
        Error error;
        std::string text;
        std::string json;
        bool has_cause;
        std::string debug;
    };
    // Each case gives the text with contexts joined by ": ", the JSON of that text as one quoted
    // string, and the nested Context/Message debug form; the last case checks that quotes and a
    // newline are escaped in both JSON and debug.
    const Case cases[] = {
        {Error::message("Main window not found"), "Main window not found", "\"Main window not found\"",
         false, "Message(\"Main window not found\")"},
        {Error::context("Failed to show window", ShellError{}), "Failed to show window: window is gone",
         "\"Failed to show window: window is gone\"", true,
         "Context { context: \"Failed to show window\", source: \"window is gone\" }"},
        {Error::context("outer", Error::context("middle", Error::message("inner"))),
         "outer: middle: inner", "\"outer: middle: inner\"", true,
         "Context { context: \"outer\", source: Context { context: \"middle\", source: "
         "Message(\"inner\") } }"},
        {Error::message("say \"hi\"\n"), "say \"hi\"\n", "\"say \\\"hi\\\"\\n\"", false,
         "Message(\"say \\\"hi\\\"\\n\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.to_json(), c.json);
        EXPECT_EQ(c.error.cause() != nullptr, c.has_cause) << c.text;
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(Error, CauseChainWalksEveryLevel) {
    const Error e = Error::context("a", Error::context("b", Error::message("c")));
    std::vector<std::string> texts;
    // Walks from the outermost error through cause() until it returns null; each level's text
    // already includes every inner level, so "a" yields "a: b: c".
    for (const ErrorSource* s = &e; s; s = s->cause()) texts.push_back(s->text());
    EXPECT_EQ(texts, (std::vector<std::string>{"a: b: c", "b: c", "c"}));
}

TEST(Error, JsonWriterFailureRepliesWithWritersOwnText) {
    // The byte \xff is not valid UTF-8, so the JSON writer fails; the reply must still be a quoted
    // string that carries the writer's own message.
    const Error e = Error::message("bad byte \xff here");
    const std::string json = e.to_json();
    EXPECT_EQ(json.front(), '"');
    EXPECT_NE(json.find("invalid UTF-8"), std::string::npos) << json;
}

TEST(Error, ContextOperationOnResults) {
    // A success passes through with its value unchanged, and a failure becomes a Context error
    // that prefixes the given message.
    std::expected<int, ShellError> ok = 5;
    auto passed = context(ok, "Failed to start");
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, 5);

    std::expected<void, ShellError> failed = std::unexpected(ShellError{});
    auto wrapped = context(failed, "Failed to start");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().text(), "Failed to start: window is gone");
    EXPECT_EQ(wrapped.error().kind(), Error::Kind::Context);
}

TEST(Error, PoisonedLockWhateverItGuarded) {
    runtime::Guarded<int> number(1);
    runtime::Guarded<std::string> text("x");
    // Takes the lock on its own thread and throws while holding it; the exception is caught on
    // that thread, so join returns and only the poisoned state remains.
    auto poison = [](auto& guarded) {
        std::thread([&] {
            try {
                auto lock = guarded.lock();
                throw std::runtime_error("task failed");
            } catch (const std::runtime_error&) {
            }
        }).join();
    };
    poison(number);
    poison(text);
    // Both value types give the same text, so the error does not depend on what the Guarded holds.
    for (auto result : {lock_or_error(number).error(), lock_or_error(text).error()}) {
        EXPECT_EQ(result.text(), "poisoned lock: another task failed inside");
    }
    // The error released the lock: the value is still reachable.
    auto lock = number.lock();
    // lock() still hands out a poisoned Guarded, reports poisoned() and gives access to the stored
    // value.
    EXPECT_TRUE(lock.poisoned());
    EXPECT_EQ(*lock, 1);
}

TEST(Error, HealthyLockIsNotPoisoned) {
    runtime::Guarded<int> number(7);
    {
        // This scope releases the lock before lock_or_error takes it again.
        auto lock = number.lock();
        *lock = 8;
    }
    auto lock = lock_or_error(number);
    ASSERT_TRUE(lock);
    // The outer dereference unwraps the expected and the inner one the lock.
    EXPECT_EQ(**lock, 8);
}

}  // namespace
}  // namespace quinsely
