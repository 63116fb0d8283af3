// The edit decision list: which ranges of one source recording to keep, the
// transitions between kept ranges, and the audio treatment. Read from the JSON
// text the web content sends, by a strict reader of our own whose messages
// name the fault and where it was found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace media_engine::edl {

// One edit operation. Only `Keep` operations shape the timeline; `Remove`
// operations are read and kept but have no effect.
struct EditOp {
    enum class Type { Keep, Remove };
    Type type = Type::Keep;
    double start_seconds = 0.0;  // seconds from the start of the source
    double end_seconds = 0.0;

    bool operator==(const EditOp&) const = default;
};

enum class TransitionKind { Crossfade, FadeBlack };

// A join after the kept range at `after_keep_index` in the order of `keep_ops`.
struct Transition {
    std::uint64_t after_keep_index = 0;
    TransitionKind kind = TransitionKind::Crossfade;
    std::uint32_t duration_ms = 0;

    bool operator==(const Transition&) const = default;
};

struct AudioDirectives {
    bool normalize = false;
    bool noise_gate = false;
    double noise_gate_threshold_db = -40.0;

    bool operator==(const AudioDirectives&) const = default;
};

struct EditDecisionList {
    std::uint32_t version = 0;
    std::string resource_id;
    std::vector<EditOp> ops;
    std::optional<std::string> title;
    std::optional<std::uint32_t> parent_version;
    std::optional<std::vector<Transition>> transitions;
    std::optional<AudioDirectives> audio;

    bool operator==(const EditDecisionList&) const = default;
};

// Why a text is not a valid list: the message and where the reader stood
// (line from 1; column = bytes read on that line).
struct ReadError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // "{message} at line {line} column {column}"
    std::string text() const;
};

// Reads a whole JSON text; stops at the first fault.
std::expected<EditDecisionList, ReadError> read_edit_decision_list(std::string_view json);

struct KeptRange {
    double start_seconds = 0.0;
    double end_seconds = 0.0;

    bool operator==(const KeptRange&) const = default;
};

// The `Keep` ranges ordered by start (stable: equal starts keep list order),
// otherwise as given: nothing is clipped, merged or checked.
std::vector<KeptRange> keep_ops(const std::vector<EditOp>& ops);

}  // namespace media_engine::edl
