// Arbitrary bytes and mutated lists fed to the reader for a bounded number of
// rounds: it never crashes, and every refusal names a position inside the text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "media_engine/edl.hpp"

namespace media_engine::edl {
namespace {

// Each seed must parse, which the test asserts before fuzzing. They are an object with a kind
// object and audio, the positional array form with escapes and a short audio array, and a
// multi-line object whose unknown key holds a surrogate pair.
const std::string kSeedDocuments[] = {
    R"({"version":3,"resourceId":"r1","ops":[{"type":"keep","startSeconds":12.5,"endSeconds":20},)"
    R"({"type":"remove","startSeconds":0,"endSeconds":12.5}],"transitions":[{"afterKeepIndex":0,)"
    R"("kind":{"fadeBlack":null},"durationMs":1000}],"audio":{"normalize":true,"noiseGateThresholdDb":-40}})",
    R"([1,"r",[["keep",0,4]],"t\u00e9\n",null,[[0,"crossfade",5]],[true,false,-1e-3]])",
    "{\n  \"version\": 1,\n  \"resourceId\": \"r\",\n  \"ops\": [],\n  \"x\": [1, {\"y\": "
    "\"\\ud83d\\ude00\"}]\n}",
};

// Bytes that steer a mutation towards the reader's interesting corners.
const std::string kTokens[] = {
    "{", "}", "[",     "]", ",", ":",  "\"", "\\",       "\\u",      "\\ud800", "null", "true",
    "-", "0", "1e999", ".", "e", "\n", " ",  "\"type\"", "\"keep\"", "\x80",    "\xff"};

// Applies one to four random edits. A position may equal the length, so insertions and truncations
// can act at the very end.
std::string mutate(std::string text, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (rng() % 4) {
            case 0:
                // Deletes one to three bytes; erase stops at the end of the text.
                if (at < text.size()) text.erase(at, 1 + rng() % 3);
                break;
            case 1:
                text.insert(at, kTokens[rng() % std::size(kTokens)]);
                break;
            case 2:
                // Overwrites one byte with any value, including control bytes and bytes that are
                // not valid UTF-8.
                if (at < text.size()) text[at] = static_cast<char>(rng() % 256);
                break;
            default:
                // Cuts the text at the position, which leads to the end-of-input refusals.
                text.resize(at);
                break;
        }
    }
    return text;
}

std::string random_bytes(std::mt19937& rng) {
    // Makes up to 63 bytes of any value.
    std::string text(rng() % 64, '\0');
    for (char& c : text) c = static_cast<char>(rng() % 256);
    return text;
}

// Passes on success. On refusal, the message must be present and its line and column must name a
// place inside the text.
void expect_positioned_failure_or_success(const std::string& text) {
    auto list = read_edit_decision_list(text);
    if (list) return;
    const ReadError& e = list.error();
    ASSERT_FALSE(e.message.empty()) << text;
    ASSERT_GE(e.line, 1u) << text;
    // The position lies inside the text: the line exists and the column does
    // not run past its end.
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < text.size() && line < e.line; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    ASSERT_EQ(line, e.line) << e.text();
    // find returns npos on the last line, which min turns into the end of the text.
    const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
    // The column counts bytes read on the line, so it may be at most one past the line's length.
    ASSERT_LE(e.column, line_end - line_start + 1) << e.text();
    ASSERT_TRUE(e.text().ends_with(" at line " + std::to_string(e.line) + " column " +
                                   std::to_string(e.column)));
}

TEST(EdlReaderFuzz, ArbitraryInputNeverCrashesAndAlwaysPositionsItsError) {
    // QUINSELY_FUZZ_SEED reproduces a failing run; the default keeps CI stable.
    const char* seed_text = std::getenv("QUINSELY_FUZZ_SEED");
    // The seed is read from an environment variable when set, otherwise a fixed default is used.
    const unsigned seed =
        seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20240601u;
    std::mt19937 rng(seed);
    for (const auto& document : kSeedDocuments)
        ASSERT_TRUE(read_edit_decision_list(document)) << document;
    for (int round = 0; round < 200000; ++round) {
        // Every fifth round feeds raw random bytes; the other rounds mutate one of the seed
        // documents.
        const std::string text =
            (round % 5 == 0) ? random_bytes(rng)
                             : mutate(kSeedDocuments[rng() % std::size(kSeedDocuments)], rng);
        expect_positioned_failure_or_success(text);
        // An ASSERT in the helper only leaves the helper, so the loop stops here and reports the
        // seed and round that reproduce the failure.
        if (HasFatalFailure()) {
            ADD_FAILURE() << "seed " << seed << " round " << round;
            return;
        }
    }
}

}  // namespace
}  // namespace media_engine::edl
