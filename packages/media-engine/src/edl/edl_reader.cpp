// The records of the edit decision list on top of the JSON reader. Each record
// is accepted as an object (keys in any order, unknown keys skipped) or as an
// array of its values in field order.
#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstdint>

#include "edl/json_reader.hpp"
#include "media_engine/edl.hpp"

namespace media_engine::edl {
namespace {

using namespace detail;

// The "expecting" text given to `read_container` for an operation, naming what an operation must
// be when the value is of the wrong kind.
constexpr std::string_view kOpExpecting = "internally tagged enum EditOp";
constexpr std::string_view kVariantIdentifier = "variant identifier";

// Calls `read_field(i)` for the i-th of `names` found among the keys, after
// its colon; a name given twice is refused. Unknown keys' values are skipped.
template <std::size_t N, class ReadField>
JsonResult<void> visit_fields(JsonReader& reader, MapAccess& map,
                              const std::array<std::string_view, N>& names,
                              std::array<bool, N>& seen, ReadField&& read_field) {
    // The loop ends only when `next_key` reports no further key or on the first error. It never
    // checks that required names were seen; callers follow it with `require_fields`.
    while (true) {
        EDL_TRY_ASSIGN(const std::optional<std::string> key, map.next_key());
        if (!key) return {};
        const auto found = std::find(names.begin(), names.end(), *key);
        // An unknown key's colon must still be consumed so that `ignore_value` starts on the value
        // itself and the next `next_key` finds the separator or the closing brace.
        if (found == names.end()) {
            EDL_TRY(map.value_colon());
            EDL_TRY(reader.ignore_value());
            continue;
        }
        const auto i = static_cast<std::size_t>(found - names.begin());
        // A repeated name is refused before its colon or value is read, so the first value stays
        // and the read fails.
        if (seen[i]) return std::unexpected(duplicate_field(names[i]));
        EDL_TRY(map.value_colon());
        EDL_TRY(read_field(i));
        // `seen` is set only after `read_field` succeeds; a failed read ends the whole object
        // anyway.
        seen[i] = true;
    }
}

// The first of the first `required` names that was not seen is missing.
template <std::size_t N>
JsonResult<void> require_fields(const std::array<std::string_view, N>& names,
                                const std::array<bool, N>& seen, std::size_t required = N) {
    // Names are checked in array order, so only the first gap is reported. For example, with
    // "version" and "ops" both absent the error names "version". Names at index `required` or
    // later are never checked.
    for (std::size_t field = 0; field < required; ++field) {
        if (!seen[field]) return std::unexpected(missing_field(names[field]));
    }
    return {};
}

// The next array element read by `read`, or none at the end of the array.
template <class T, class Read>
JsonResult<std::optional<T>> next_element(SeqAccess& seq, Read&& read) {
    // When `has_next` reports the end, `read` is not called and the result is none rather than an
    // error; each caller decides whether a short array is an invalid length.
    EDL_TRY_ASSIGN(const bool more, seq.has_next());
    if (!more) return std::nullopt;
    EDL_TRY_ASSIGN(T value, read());
    return std::optional<T>(std::move(value));
}

// An optional value: null (or, for defaulted fields, absence) gives none.
// Moves a read value into its field.
template <class T, class U>
JsonResult<void> store(T& field, JsonResult<U> value) {
    // The reader's error is passed on unchanged and the field is left as it was. On success the
    // value is moved in, so an empty optional from `read_optional` overwrites the field with none.
    if (!value) return std::unexpected(std::move(value.error()));
    field = std::move(*value);
    return {};
}

// A literal null is consumed and gives none; any other value goes to `read`, so a value of the
// wrong type still fails there. Absence is not handled here: a field never visited keeps the
// default it was constructed with.
template <class T, class Read>
JsonResult<std::optional<T>> read_optional(JsonReader& reader, Read&& read) {
    EDL_TRY_ASSIGN(const bool is_null, reader.read_null_if_present());
    if (is_null) return std::nullopt;
    EDL_TRY_ASSIGN(T value, read());
    return std::optional<T>(std::move(value));
}

// `read_unsigned` refuses anything above UINT32_MAX (naming "u32"), so the cast never narrows.
JsonResult<std::uint32_t> read_u32(JsonReader& reader) {
    EDL_TRY_ASSIGN(const std::uint64_t value, reader.read_unsigned(UINT32_MAX, "u32"));
    return static_cast<std::uint32_t>(value);
}

// --- operations ----------------------------------------------------------------

JsonResult<EditOp::Type> read_op_type(JsonReader& reader) {
    // Only the two lowercase spellings are accepted; "Keep" is refused as an unknown variant that
    // lists both.
    return reader.read_str_with<EditOp::Type>(
        kVariantIdentifier, [](const std::string& s) -> JsonResult<EditOp::Type> {
            if (s == "keep") return EditOp::Type::Keep;
            if (s == "remove") return EditOp::Type::Remove;
            return std::unexpected(unknown_variant(s, "keep", "remove"));
        });
}

// Converts a buffered value only when it is a number; a string such as "1.5" is refused as an
// invalid type, described by `describe()`.
JsonResult<double> f64_from_value(const JsonValue& value) {
    if (value.kind == JsonValue::Kind::Number) return value.number.as_f64();
    return std::unexpected(invalid_type(value.describe(), "f64"));
}

// The fields of an operation, from what remained of its object or array once
// the tag was taken out. These errors get their position from the enclosing list.
JsonResult<EditOp> op_from_fields(EditOp::Type type, const JsonValue& fields) {
    // In the array form each element is checked before the next one is looked for, so the reported
    // length is the count actually found: [] reports 0, [1.5] reports 1 and [1,2,3] reports 3. A
    // non-number first element fails as a type error before the count is checked.
    const std::string_view expecting = type == EditOp::Type::Keep ? "struct variant EditOp::Keep"
                                                                  : "struct variant EditOp::Remove";
    EditOp op;
    op.type = type;
    if (fields.kind == JsonValue::Kind::Array) {
        const auto& items = fields.items;
        if (items.empty())
            return std::unexpected(invalid_length(0, fmt::format("{} with 2 elements", expecting)));
        EDL_TRY_ASSIGN(op.start_seconds, f64_from_value(items[0]));
        if (items.size() < 2)
            return std::unexpected(invalid_length(1, fmt::format("{} with 2 elements", expecting)));
        EDL_TRY_ASSIGN(op.end_seconds, f64_from_value(items[1]));
        if (items.size() > 2)
            return std::unexpected(invalid_length(items.size(), "2 elements in sequence"));
        return op;
    }
    // In the object form `keys` and `items` are parallel vectors filled by `read_tagged_op_map`,
    // with "type" already taken out. Unknown keys are skipped, a repeat is refused and both names
    // are required.
    static constexpr std::array<std::string_view, 2> kNames = {"startSeconds", "endSeconds"};
    std::array<bool, 2> seen{};
    for (std::size_t i = 0; i < fields.keys.size(); ++i) {
        const auto found = std::find(kNames.begin(), kNames.end(), fields.keys[i]);
        if (found == kNames.end()) continue;
        const auto field = static_cast<std::size_t>(found - kNames.begin());
        if (seen[field]) return std::unexpected(duplicate_field(kNames[field]));
        EDL_TRY_ASSIGN(const double seconds, f64_from_value(fields.items[i]));
        (field == 0 ? op.start_seconds : op.end_seconds) = seconds;
        seen[field] = true;
    }
    // Both times are required in the object form.
    EDL_TRY(require_fields(kNames, seen));
    return op;
}

// `fields.kind` records whether the operation was written as an object or an array;
// `op_from_fields` branches on it.
struct TaggedOp {
    EditOp::Type type;
    JsonValue fields;
};

// The "type" tag may stand anywhere among the keys, so the other entries are
// kept whole until the whole object has been read.
JsonResult<TaggedOp> read_tagged_op_map(JsonReader& reader, MapAccess& map) {
    // The tag is read at once; every other entry is parsed whole with `parse_any` and buffered,
    // because the tag can come after the fields. A missing "type" is detected only after the
    // closing brace.
    std::optional<EditOp::Type> type;
    JsonValue fields;
    fields.kind = JsonValue::Kind::Object;
    while (true) {
        EDL_TRY_ASSIGN(std::optional<std::string> key, map.next_key());
        if (!key) break;
        if (*key == "type") {
            // A second "type" is refused before its value is read.
            if (type) return std::unexpected(duplicate_field("type"));
            EDL_TRY(map.value_colon());
            EDL_TRY_ASSIGN(type, read_op_type(reader));
        } else {
            EDL_TRY(map.value_colon());
            EDL_TRY_ASSIGN(JsonValue value, reader.parse_any());
            fields.keys.push_back(std::move(*key));
            fields.items.push_back(std::move(value));
        }
    }
    if (!type) return std::unexpected(missing_field("type"));
    return TaggedOp{*type, std::move(fields)};
}

// In the array form the first element is the tag, and an empty array reports a missing "type". Any
// number of remaining elements is buffered; `op_from_fields` checks the count.
JsonResult<TaggedOp> read_tagged_op_seq(JsonReader& reader, SeqAccess& seq) {
    EDL_TRY_ASSIGN(const std::optional<EditOp::Type> type,
                   next_element<EditOp::Type>(seq, [&] { return read_op_type(reader); }));
    if (!type) return std::unexpected(missing_field("type"));
    JsonValue fields;
    fields.kind = JsonValue::Kind::Array;
    while (true) {
        EDL_TRY_ASSIGN(std::optional<JsonValue> item,
                       next_element<JsonValue>(seq, [&] { return reader.parse_any(); }));
        if (!item) break;
        fields.items.push_back(std::move(*item));
    }
    return TaggedOp{*type, std::move(fields)};
}

// Like every record, an operation is an object or an array; any other value
// is read whole and refused.
JsonResult<TaggedOp> read_tagged_op(JsonReader& reader) {
    return reader.read_container<TaggedOp>(
        kOpExpecting, [&](SeqAccess& seq) { return read_tagged_op_seq(reader, seq); },
        [&](MapAccess& map) { return read_tagged_op_map(reader, map); });
}

// Reading happens in two phases, buffering and then interpreting, because the tag decides which
// variant name the field errors mention.
JsonResult<EditOp> read_op(JsonReader& reader) {
    EDL_TRY_ASSIGN(const TaggedOp tagged, read_tagged_op(reader));
    return op_from_fields(tagged.type, tagged.fields);
}

// No map reader is passed, so only the array form is offered for the list of operations.
JsonResult<std::vector<EditOp>> read_ops(JsonReader& reader) {
    return reader.read_container<std::vector<EditOp>>(
        "a sequence",
        [&](SeqAccess& seq) -> JsonResult<std::vector<EditOp>> {
            std::vector<EditOp> ops;
            while (true) {
                EDL_TRY_ASSIGN(std::optional<EditOp> op,
                               next_element<EditOp>(seq, [&] { return read_op(reader); }));
                if (!op) return ops;
                // Operations are kept in file order; `keep_ops` does the sorting.
                ops.push_back(*op);
            }
        },
        nullptr);
}

// --- transitions -----------------------------------------------------------------

JsonResult<TransitionKind> read_kind_identifier(JsonReader& reader) {
    // Accepts only the two exact spellings; anything else is refused as an unknown variant that
    // lists both.
    return reader.read_str_with<TransitionKind>(
        kVariantIdentifier, [](const std::string& s) -> JsonResult<TransitionKind> {
            if (s == "crossfade") return TransitionKind::Crossfade;
            if (s == "fadeBlack") return TransitionKind::FadeBlack;
            return std::unexpected(unknown_variant(s, "crossfade", "fadeBlack"));
        });
}

// A kind is its name as a string, or an object whose only key is the name
// and whose value is null ({"fadeBlack":null}).
JsonResult<TransitionKind> read_kind(JsonReader& reader) {
    // Peeks without consuming. A quote starts a bare name, anything other than '{' is refused at
    // the peeked position, and the end of input reports an end-of-file error.
    const auto peeked = reader.parse_whitespace();
    if (!peeked) return std::unexpected(reader.peek_error(kEofWhileParsingValue));
    if (*peeked == '"') return read_kind_identifier(reader);
    if (*peeked != '{') return std::unexpected(reader.peek_error(kExpectedSomeValue));

    // `enter_container` and `leave_container` stay paired: `leave_container` runs even when the
    // inner read failed, and only then is the error returned.
    EDL_TRY(reader.enter_container());
    reader.eat_char();
    // Inside the braces the key itself is the name, and `read_unit` requires the value to be null.
    // {"fadeBlack":null} gives FadeBlack, while {"fadeBlack":1} fails in `read_unit`.
    auto kind = [&]() -> JsonResult<TransitionKind> {
        EDL_TRY_ASSIGN(const TransitionKind k, read_kind_identifier(reader));
        EDL_TRY(reader.parse_object_colon());
        EDL_TRY(reader.read_unit());
        return k;
    }();
    reader.leave_container();
    if (!kind) return kind;
    // Only one entry is allowed. After the null the next non-space character must be '}', so a
    // comma before a second key is refused.
    const auto closing = reader.parse_whitespace();
    if (!closing) return std::unexpected(reader.error(kEofWhileParsingObject));
    if (*closing != '}') return std::unexpected(reader.error(kExpectedSomeValue));
    reader.eat_char();
    return kind;
}

// In the array form the elements are index, kind and duration, in that order. A missing element
// reports how many were found, so [0,"crossfade"] reports length 2.
JsonResult<Transition> read_transition(JsonReader& reader) {
    constexpr std::string_view kLengthExpecting = "struct Transition with 3 elements";
    return reader.read_container<Transition>(
        "struct Transition",
        [&](SeqAccess& seq) -> JsonResult<Transition> {
            Transition t;
            // The index may be any 64-bit unsigned value; the reader's messages call it "usize".
            EDL_TRY_ASSIGN(const auto index, next_element<std::uint64_t>(seq, [&] {
                               return reader.read_unsigned(UINT64_MAX, "usize");
                           }));
            if (!index) return std::unexpected(invalid_length(0, kLengthExpecting));
            EDL_TRY_ASSIGN(const auto kind,
                           next_element<TransitionKind>(seq, [&] { return read_kind(reader); }));
            if (!kind) return std::unexpected(invalid_length(1, kLengthExpecting));
            EDL_TRY_ASSIGN(const auto duration,
                           next_element<std::uint32_t>(seq, [&] { return read_u32(reader); }));
            if (!duration) return std::unexpected(invalid_length(2, kLengthExpecting));
            t.after_keep_index = *index;
            t.kind = *kind;
            t.duration_ms = *duration;
            return t;
        },
        [&](MapAccess& map) -> JsonResult<Transition> {
            // In the object form all three names are required, repeats are refused and unknown
            // keys are skipped.
            static constexpr std::array<std::string_view, 3> kNames = {"afterKeepIndex", "kind",
                                                                       "durationMs"};
            std::array<bool, 3> seen{};
            Transition t;
            EDL_TRY(
                visit_fields(reader, map, kNames, seen, [&](std::size_t field) -> JsonResult<void> {
                    switch (field) {
                        case 0:
                            return store(t.after_keep_index,
                                         reader.read_unsigned(UINT64_MAX, "usize"));
                        case 1:
                            return store(t.kind, read_kind(reader));
                        default:
                            return store(t.duration_ms, read_u32(reader));
                    }
                    return {};
                }));
            EDL_TRY(require_fields(kNames, seen));
            return t;
        });
}

// Like `read_ops`, this offers only the array form, and transitions keep their file order.
JsonResult<std::vector<Transition>> read_transitions(JsonReader& reader) {
    return reader.read_container<std::vector<Transition>>(
        "a sequence",
        [&](SeqAccess& seq) -> JsonResult<std::vector<Transition>> {
            std::vector<Transition> transitions;
            while (true) {
                EDL_TRY_ASSIGN(std::optional<Transition> t, next_element<Transition>(seq, [&] {
                                   return read_transition(reader);
                               }));
                if (!t) return transitions;
                transitions.push_back(*t);
            }
        },
        nullptr);
}

// --- audio -------------------------------------------------------------------------

JsonResult<AudioDirectives> read_audio(JsonReader& reader) {
    // In the array form reading stops at the first missing element and the rest keep their
    // defaults: [true] sets only `normalize`, and [true,false] keeps the default threshold.
    return reader.read_container<AudioDirectives>(
        "struct AudioDirectives",
        [&](SeqAccess& seq) -> JsonResult<AudioDirectives> {
            AudioDirectives a;
            // Missing trailing values keep their defaults.
            EDL_TRY_ASSIGN(const auto normalize,
                           next_element<bool>(seq, [&] { return reader.read_bool(); }));
            if (!normalize) return a;
            a.normalize = *normalize;
            EDL_TRY_ASSIGN(const auto gate,
                           next_element<bool>(seq, [&] { return reader.read_bool(); }));
            if (!gate) return a;
            a.noise_gate = *gate;
            EDL_TRY_ASSIGN(const auto threshold,
                           next_element<double>(seq, [&] { return reader.read_f64(); }));
            if (threshold) a.noise_gate_threshold_db = *threshold;
            return a;
        },
        [&](MapAccess& map) -> JsonResult<AudioDirectives> {
            // There is no `require_fields` call here, so every audio field is optional and {}
            // gives the defaults.
            static constexpr std::array<std::string_view, 3> kNames = {"normalize", "noiseGate",
                                                                       "noiseGateThresholdDb"};
            std::array<bool, 3> seen{};
            AudioDirectives a;
            EDL_TRY(
                visit_fields(reader, map, kNames, seen, [&](std::size_t field) -> JsonResult<void> {
                    switch (field) {
                        case 0:
                            return store(a.normalize, reader.read_bool());
                        case 1:
                            return store(a.noise_gate, reader.read_bool());
                        default:
                            return store(a.noise_gate_threshold_db, reader.read_f64());
                    }
                    return {};
                }));
            return a;
        });
}

// --- the list ------------------------------------------------------------------------

// One field of the list, read from where the reader stands.
JsonResult<void> read_list_field(JsonReader& reader, EditDecisionList& list, std::size_t field) {
    // `field` indexes `kListFields`, and both the array and object forms go through this function.
    // Only the last four fields accept null (giving none); version, resourceId and ops must hold
    // values.
    switch (field) {
        case 0:
            return store(list.version, read_u32(reader));
        case 1:
            return store(list.resource_id, reader.read_string());
        case 2:
            return store(list.ops, read_ops(reader));
        case 3:
            return store(list.title,
                         read_optional<std::string>(reader, [&] { return reader.read_string(); }));
        case 4:
            return store(list.parent_version,
                         read_optional<std::uint32_t>(reader, [&] { return read_u32(reader); }));
        case 5:
            return store(list.transitions, read_optional<std::vector<Transition>>(
                                               reader, [&] { return read_transitions(reader); }));
        default:
            return store(list.audio, read_optional<AudioDirectives>(
                                         reader, [&] { return read_audio(reader); }));
    }
}

// This order is also the element order of the array form.
constexpr std::array<std::string_view, 7> kListFields = {
    "version", "resourceId", "ops", "title", "parentVersion", "transitions", "audio"};
// Fields a list must name; "title" and "parentVersion" may be absent from an
// object but not from the array form, where only the last two may be left out.
constexpr std::size_t kRequiredInObject = 3;
// In the array form the first five fields must be present; for example, [1,"r",[],null,null] is a
// complete list.
constexpr std::size_t kRequiredInArray = 5;

// The array form reads at most seven elements, one per field. Running out before the fifth element
// reports the count found. The object form requires only the first three names.
JsonResult<EditDecisionList> read_list(JsonReader& reader) {
    return reader.read_container<EditDecisionList>(
        "struct EditDecisionList",
        [&](SeqAccess& seq) -> JsonResult<EditDecisionList> {
            EditDecisionList list;
            for (std::size_t field = 0; field < kListFields.size(); ++field) {
                EDL_TRY_ASSIGN(const bool more, seq.has_next());
                if (!more) {
                    if (field < kRequiredInArray) {
                        return std::unexpected(
                            invalid_length(field, "struct EditDecisionList with 7 elements"));
                    }
                    break;
                }
                EDL_TRY(read_list_field(reader, list, field));
            }
            return list;
        },
        [&](MapAccess& map) -> JsonResult<EditDecisionList> {
            EditDecisionList list;
            std::array<bool, kListFields.size()> seen{};
            EDL_TRY(visit_fields(reader, map, kListFields, seen, [&](std::size_t field) {
                return read_list_field(reader, list, field);
            }));
            EDL_TRY(require_fields(kListFields, seen, kRequiredInObject));
            return list;
        });
}

}  // namespace

std::string ReadError::text() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

// Every error, whether from the list or from `end()`, passes through `fix_position` before it
// becomes a ReadError. `end()` checks what follows the list once the list has been read.
std::expected<EditDecisionList, ReadError> read_edit_decision_list(std::string_view json) {
    JsonReader reader(json);
    auto fail = [&](JsonError e) {
        e = reader.fix_position(std::move(e));
        return std::unexpected(ReadError{std::move(e.message), e.line, e.column});
    };
    auto list = read_list(reader);
    if (!list) return fail(std::move(list.error()));
    if (auto ended = reader.end(); !ended) return fail(std::move(ended.error()));
    return std::move(*list);
}

// Remove operations are dropped. `stable_sort` orders the kept ranges by start and keeps equal
// starts in file order: keep 5–6, remove 1–2, keep 0–1 gives [0–1, 5–6].
std::vector<KeptRange> keep_ops(const std::vector<EditOp>& ops) {
    std::vector<KeptRange> ranges;
    for (const EditOp& op : ops) {
        if (op.type == EditOp::Type::Keep) ranges.push_back({op.start_seconds, op.end_seconds});
    }
    std::stable_sort(ranges.begin(), ranges.end(), [](const KeptRange& a, const KeptRange& b) {
        return a.start_seconds < b.start_seconds;
    });
    return ranges;
}

}  // namespace media_engine::edl
