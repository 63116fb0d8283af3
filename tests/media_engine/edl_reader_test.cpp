/*
 * Checks read_edit_decision_list and keep_ops against fixed inputs. One table pins each refusal to
 * its exact message and to the line and column where reading stopped. The other tests cover what
 * the reader accepts: the object and positional array forms, kinds given as a string or a one-key
 * object, optional fields absent, null or empty, unknown keys skipped at any depth, keys matched
 * after unescaping, numeric limits and the nesting limit inside operations. The last test shows
 * keep_ops selecting and ordering kept ranges.
 */
#include <gtest/gtest.h>

#include <string>

#include "media_engine/edl.hpp"

namespace media_engine::edl {
namespace {

// One expected refusal for the table below.
struct FailureCase {
    const char* name;
    std::string input;
    // Compared whole, without the position suffix that text() appends.
    std::string message;
    // Lines count from 1; a refusal after a newline has been consumed lands on the next line.
    std::size_t line;
    // Bytes read on the line, so 0 when nothing on it has been read, as with the empty text.
    std::size_t column;
};

// Every refusal: the exact message and where the reader stood (column = bytes
// read on the line).
TEST(EdlReader, RefusesWithExactMessageAndPosition) {
    const FailureCase cases[] = {
        {"missing ops", "{\"version\":1,\"resourceId\":\"r\"}", "missing field `ops`", 1, 30},
        {"missing version", "{\"resourceId\":\"r\",\"ops\":[]}", "missing field `version`", 1, 27},
        {"missing resourceId", "{\"version\":1,\"ops\":[]}", "missing field `resourceId`", 1, 22},
        {"duplicate version", "{\"version\":1,\"version\":2,\"resourceId\":\"r\",\"ops\":[]}",
         "duplicate field `version`", 1, 22},
        {"duplicate title null",
         "{\"version\":1,\"resourceId\":\"r\",\"title\":null,\"title\":null,\"ops\":[]}",
         "duplicate field `title`", 1, 50},
        {"op missing type",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"startSeconds\":0,\"endSeconds\":1}]}",
         "missing field `type`", 1, 70},
        {"op duplicate type",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"type\":\"remove\","
         "\"startSeconds\":0,\"endSeconds\":1}]}",
         "duplicate field `type`", 1, 58},
        {"op Keep",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"Keep\",\"startSeconds\":0,"
         "\"endSeconds\":1}]}",
         "unknown variant `Keep`, expected `keep` or `remove`", 1, 51},
        {"op split",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"startSeconds\":0,\"endSeconds\":1,"
         "\"type\":\"split\"}]}",
         "unknown variant `split`, expected `keep` or `remove`", 1, 84},
        {"op type number",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":0,\"startSeconds\":0,"
         "\"endSeconds\":1}]}",
         "invalid type: integer `0`, expected variant identifier", 1, 46},
        {"op type null", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":null}]}",
         "invalid type: null, expected variant identifier", 1, 49},
        {"op start string",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":\"3\","
         "\"endSeconds\":1}]}",
         "invalid type: string \"3\", expected f64", 1, 87},
        {"op start null then next op",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":null,"
         "\"endSeconds\":1},\n  {\"type\":\"keep\",\"startSeconds\":0,\"endSeconds\":4}]}",
         "invalid type: null, expected f64", 2, 2},
        {"op missing end",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"remove\",\"startSeconds\":1}]}",
         "missing field `endSeconds`", 1, 72},
        {"op duplicate start",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":1,"
         "\"startSeconds\":2,\"endSeconds\":3}]}",
         "duplicate field `startSeconds`", 1, 102},
        {"op not an object", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[5]}",
         "invalid type: integer `5`, expected internally tagged enum EditOp", 1, 38},
        {"op string", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[\"keep\"]}",
         "invalid type: string \"keep\", expected internally tagged enum EditOp", 1, 43},
        {"op array empty", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[[]]}",
         "missing field `type`", 1, 39},
        {"op array short", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[[\"keep\",1]]}",
         "invalid length 1, expected struct variant EditOp::Keep with 2 elements", 1, 48},
        {"op array no times", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[[\"remove\"]]}",
         "invalid length 0, expected struct variant EditOp::Remove with 2 elements", 1, 48},
        {"op array long", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[[\"keep\",1,2,3]]}",
         "invalid length 3, expected 2 elements in sequence", 1, 52},
        {"op array bad time", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[[\"keep\",true,2]]}",
         "invalid type: boolean `true`, expected f64", 1, 53},
        {"ops not array", "{\"version\":1,\"resourceId\":\"r\",\"ops\":{}}",
         "invalid type: map, expected a sequence", 1, 36},
        {"ops null", "{\"version\":1,\"resourceId\":\"r\",\"ops\":null}",
         "invalid type: null, expected a sequence", 1, 40},
        {"version null", "{\"version\":null,\"resourceId\":\"r\",\"ops\":[]}",
         "invalid type: null, expected u32", 1, 15},
        {"version string", "{\"version\":\"1\",\"resourceId\":\"r\",\"ops\":[]}",
         "invalid type: string \"1\", expected u32", 1, 14},
        {"version float", "{\"version\":1.0,\"resourceId\":\"r\",\"ops\":[]}",
         "invalid type: floating point `1.0`, expected u32", 1, 14},
        {"version exponent", "{\"version\":1e3,\"resourceId\":\"r\",\"ops\":[]}",
         "invalid type: floating point `1000.0`, expected u32", 1, 14},
        {"version too big", "{\"version\":4294967296,\"resourceId\":\"r\",\"ops\":[]}",
         "invalid value: integer `4294967296`, expected u32", 1, 21},
        {"version negative", "{\"version\":-1,\"resourceId\":\"r\",\"ops\":[]}",
         "invalid value: integer `-1`, expected u32", 1, 13},
        {"version minus zero", "{\"version\":-0,\"resourceId\":\"r\",\"ops\":[]}",
         "invalid type: floating point `-0.0`, expected u32", 1, 13},
        {"parentVersion too big",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"parentVersion\":4294967296}",
         "invalid value: integer `4294967296`, expected u32", 1, 65},
        {"resourceId null", "{\"version\":1,\"resourceId\":null,\"ops\":[]}",
         "invalid type: null, expected a string", 1, 30},
        {"resourceId number", "{\"version\":1,\"resourceId\":7,\"ops\":[]}",
         "invalid type: integer `7`, expected a string", 1, 27},
        {"title number", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"title\":2.5}",
         "invalid type: floating point `2.5`, expected a string", 1, 50},
        {"duration float",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":\"crossfade\","
         "\"durationMs\":1.5}]}",
         "invalid type: floating point `1.5`, expected u32", 1, 156},
        {"duration negative",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":\"crossfade\","
         "\"durationMs\":-1}]}",
         "invalid value: integer `-1`, expected u32", 1, 155},
        {"index negative",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":-1,\"kind\":\"crossfade\","
         "\"durationMs\":1}]}",
         "invalid value: integer `-1`, expected usize", 1, 121},
        {"index beyond 64 bits",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":18446744073709551616,\"kind\":"
         "\"crossfade\",\"durationMs\":1}]}",
         "invalid type: floating point `1.8446744073709552e19`, expected usize", 1, 139},
        {"transition missing kind",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"durationMs\":1}]}",
         "missing field `kind`", 1, 136},
        {"transition duplicate",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"afterKeepIndex\":1,\"kind\":"
         "\"crossfade\",\"durationMs\":1}]}",
         "duplicate field `afterKeepIndex`", 1, 137},
        {"transition short array",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[[0,\"crossfade\"]]}",
         "invalid length 2, expected struct Transition with 3 elements", 1, 116},
        {"transition long array",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[[0,\"crossfade\",1,2]]}",
         "trailing characters", 1, 119},
        {"transition string",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[\"crossfade\"]}",
         "invalid type: string \"crossfade\", expected struct Transition", 1, 112},
        {"transitions object", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"transitions\":{}}",
         "invalid type: map, expected a sequence", 1, 53},
        {"kind fade-black",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":\"fade-black\","
         "\"durationMs\":1}]}",
         "unknown variant `fade-black`, expected `crossfade` or `fadeBlack`", 1, 140},
        {"kind null",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":null,\"durationMs\":1}"
         "]}",
         "expected value", 1, 129},
        {"kind number",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":3,\"durationMs\":1}]}",
         "expected value", 1, 129},
        {"kind bool",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":true,\"durationMs\":1}"
         "]}",
         "expected value", 1, 129},
        {"kind array",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":[\"crossfade\"],"
         "\"durationMs\":1}]}",
         "expected value", 1, 129},
        {"kind object unknown",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":{\"dissolve\":null},"
         "\"durationMs\":1}]}",
         "unknown variant `dissolve`, expected `crossfade` or `fadeBlack`", 1, 139},
        {"kind object value",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":{\"fadeBlack\":1},"
         "\"durationMs\":1}]}",
         "invalid type: integer `1`, expected unit", 1, 142},
        {"kind object extra key",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":{\"fadeBlack\":null,"
         "\"x\":1},\"durationMs\":1}]}",
         "expected value", 1, 145},
        {"kind object empty",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":{},\"durationMs\":1}]"
         "}",
         "expected value", 1, 130},
        {"kind object key not string",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4}],\"transitions\":[{\"afterKeepIndex\":0,\"kind\":{5:null},"
         "\"durationMs\":1}]}",
         "invalid type: integer `5`, expected variant identifier", 1, 130},
        {"audio normalize null",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"audio\":{\"normalize\":null}}",
         "invalid type: null, expected a boolean", 1, 64},
        {"audio gate number",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"audio\":{\"noiseGate\":1}}",
         "invalid type: integer `1`, expected a boolean", 1, 61},
        {"audio threshold string",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"audio\":{\"noiseGateThresholdDb\":\"-"
         "40\"}}",
         "invalid type: string \"-40\", expected f64", 1, 76},
        {"audio threshold infinite",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"audio\":{\"noiseGateThresholdDb\":-"
         "1e400}}",
         "number out of range", 1, 77},
        {"audio duplicate",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"audio\":{\"noiseGate\":true,"
         "\"noiseGate\":false}}",
         "duplicate field `noiseGate`", 1, 76},
        {"audio long array",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"audio\":[true,true,-30,1]}",
         "trailing characters", 1, 63},
        {"audio string", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"audio\":\"loud\"}",
         "invalid type: string \"loud\", expected struct AudioDirectives", 1, 53},
        {"list short array", "[1,\"r\",[]]",
         "invalid length 3, expected struct EditDecisionList with 7 elements", 1, 10},
        {"list array without title", "[1,\"r\",[],null]",
         "invalid length 4, expected struct EditDecisionList with 7 elements", 1, 15},
        {"list array too long", "[1,\"r\",[],null,null,null,null,5]", "trailing characters", 1, 31},
        {"list array trailing comma", "[1,\"r\",[],null,null,null,null,]", "trailing comma", 1, 31},
        {"list empty array", "[]",
         "invalid length 0, expected struct EditDecisionList with 7 elements", 1, 2},
        {"list number", "5", "invalid type: integer `5`, expected struct EditDecisionList", 1, 1},
        {"list null", "null", "invalid type: null, expected struct EditDecisionList", 1, 4},
        {"list string", "\"x\"", "invalid type: string \"x\", expected struct EditDecisionList", 1,
         3},
        {"list escaped string", "\"a\\\"b\\n\\u0001\\u00e9\"",
         "invalid type: string \"a\\\"b\\n\\u{1}\u00e9\", expected struct EditDecisionList", 1, 20},
        {"empty text", "", "EOF while parsing a value", 1, 0},
        {"blank text", " \n ", "EOF while parsing a value", 2, 1},
        {"garbage", "x", "expected value", 1, 1},
        {"eof in object", "{\"version\":1", "EOF while parsing an object", 1, 12},
        {"eof after colon", "{\"version\":", "EOF while parsing a value", 1, 11},
        {"eof in key", "{\"vers", "EOF while parsing a string", 1, 6},
        {"eof in ops", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[", "EOF while parsing a list",
         1, 37},
        {"eof after comma in ops",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4},",
         "EOF while parsing a value", 1, 85},
        {"eof in op", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\"",
         "EOF while parsing an object", 1, 51},
        {"expected colon", "{\"version\" 1}", "expected `:`", 1, 12},
        {"expected comma or brace", "{\"version\":1 \"x\":2}", "expected `,` or `}`", 1, 14},
        {"expected comma or bracket",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4} {\"type\":\"keep\",\"startSeconds\":0,\"endSeconds\":4}]}",
         "expected `,` or `]`", 1, 86},
        {"key must be string", "{1:2}", "key must be a string", 1, 2},
        {"key after comma must be string", "{\"version\":1,2:2}", "key must be a string", 1, 14},
        {"invalid number", "{\"version\":01}", "invalid number", 1, 13},
        {"invalid number minus", "{\"version\":-x}", "invalid number", 1, 13},
        {"invalid number dot", "{\"version\":1.}", "invalid number", 1, 14},
        {"invalid exponent", "{\"version\":1e}", "invalid number", 1, 14},
        {"invalid escape", "{\"version\":1,\"resourceId\":\"\\q\"}", "invalid escape", 1, 29},
        {"invalid hex escape", "{\"version\":1,\"resourceId\":\"\\u12G4\"}", "invalid escape", 1,
         33},
        {"lone surrogate", "{\"version\":1,\"resourceId\":\"\\udc00\"}",
         "lone leading surrogate in hex escape", 1, 33},
        {"unpaired surrogate", "{\"version\":1,\"resourceId\":\"\\ud800x\"}",
         "unexpected end of hex escape", 1, 34},
        {"control character", "{\"version\":1,\"resourceId\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string", 1, 29},
        {"trailing comma in object", "{\"version\":1,}", "trailing comma", 1, 14},
        {"trailing comma in ops",
         "{\"version\":1,\"resourceId\":\"r\",\"ops\":[{\"type\":\"keep\",\"startSeconds\":0,"
         "\"endSeconds\":4},]}",
         "trailing comma", 1, 86},
        {"trailing characters", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[]} x",
         "trailing characters", 1, 41},
        {"second document", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[]}{}",
         "trailing characters", 1, 40},
        {"number out of range", "{\"version\":1e999}", "number out of range", 1, 16},
        {"unknown value syntax", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"label\":[1,]}",
         "expected value", 1, 51},
        {"unknown value eof", "{\"version\":1,\"resourceId\":\"r\",\"ops\":[],\"label\":{\"a\":",
         "EOF while parsing a value", 1, 52},
        {"multi-line missing field", "{\n  \"version\": 1,\n  \"resourceId\": \"r\"\n}\n",
         "missing field `ops`", 4, 1},
        {"multi-line bad variant",
         "{\n  \"version\": 1,\n  \"resourceId\": \"r\",\n  \"ops\": [\n    {\"type\": \"cut\", "
         "\"startSeconds\": 0, \"endSeconds\": 1}\n  ]\n}",
         "unknown variant `cut`, expected `keep` or `remove`", 5, 18},
        {"multi-line op field",
         "{\n  \"version\": 1,\n  \"resourceId\": \"r\",\n  \"ops\": [\n    {\"type\": \"keep\", "
         "\"startSeconds\": \"0\", \"endSeconds\": 1}\n  ]\n}",
         "invalid type: string \"0\", expected f64", 6, 3},
        {"newline peeked", "{\"version\":1\n", "EOF while parsing an object", 2, 0},
    };
    for (const auto& c : cases) {
        auto list = read_edit_decision_list(c.input);
        // A refusal must come back as an error; ASSERT ends the test at the first case that
        // parses, before its error is read.
        ASSERT_FALSE(list) << c.name;
        // Messages describe a value as parsed: "-0" is reported as floating point -0.0, 1e3 as
        // 1000.0, and an index of 2^64 as a float because it no longer fits an integer.
        EXPECT_EQ(list.error().message, c.message) << c.name;
        // The positional form is refused with the length error at three or four elements, while
        // extra elements after a full array give "trailing characters" instead.
        EXPECT_EQ(list.error().line, c.line) << c.name;
        // Variant names are refused as soon as their string is read: "Keep" with type first stops
        // at 51, and "split" with type last stops at 84, right after the value in both cases.
        EXPECT_EQ(list.error().column, c.column) << c.name;
    }
}

// text() joins the message and position as " at line L column C".
TEST(EdlReader, ErrorTextCarriesThePosition) {
    auto list = read_edit_decision_list(R"({"version":1,"resourceId":"r"})");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), "missing field `ops` at line 1 column 30");
}

TEST(EdlReader, ReadsTheCompleteExample) {
    auto list = read_edit_decision_list(
        R"({"version":3,"resourceId":"r1","ops":[{"type":"keep","startSeconds":12.5,"endSeconds":20},)"
        R"({"type":"remove","startSeconds":0,"endSeconds":12.5},{"type":"keep","startSeconds":0,"endSeconds":4}],)"
        R"("transitions":[{"afterKeepIndex":0,"kind":"crossfade","durationMs":1000}],"audio":{"normalize":true}})");
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->version, 3u);
    EXPECT_EQ(list->resource_id, "r1");
    ASSERT_EQ(list->ops.size(), 3u);
    // Ops keep their written order in the list; only keep_ops sorts them.
    EXPECT_EQ(list->ops[1], (EditOp{EditOp::Type::Remove, 0.0, 12.5}));
    EXPECT_EQ(list->title, std::nullopt);
    EXPECT_EQ(list->parent_version, std::nullopt);
    ASSERT_TRUE(list->transitions);
    EXPECT_EQ(*list->transitions, (std::vector<Transition>{{0, TransitionKind::Crossfade, 1000}}));
    // The audio object sets only normalize, so the gate stays off with the −40 dB default
    // threshold.
    EXPECT_EQ(list->audio, (AudioDirectives{true, false, -40.0}));
    // keep_ops drops the Remove op and orders the two kept ranges by start.
    EXPECT_EQ(keep_ops(list->ops), (std::vector<KeptRange>{{0.0, 4.0}, {12.5, 20.0}}));
}

TEST(EdlReader, OptionalFieldsAbsentNullOrEmpty) {
    const std::string head = R"({"version":1,"resourceId":"r","ops":[])";
    auto absent = read_edit_decision_list(head + "}");
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->transitions, std::nullopt);
    EXPECT_EQ(absent->audio, std::nullopt);

    auto nulls = read_edit_decision_list(
        head + R"(,"title":null,"parentVersion":null,"transitions":null,"audio":null})");
    ASSERT_TRUE(nulls);
    // Explicit nulls read the same as absent fields, so the whole lists compare equal.
    EXPECT_EQ(*nulls, *absent);

    auto empty = read_edit_decision_list(
        head + R"(,"transitions":[],"audio":{},"title":"T","parentVersion":2})");
    ASSERT_TRUE(empty);
    // An empty transitions array is kept as an empty vector, unlike the nullopt of an absent
    // field, and an empty audio object fills in its defaults.
    EXPECT_EQ(empty->transitions, std::vector<Transition>{});
    EXPECT_EQ(empty->audio, (AudioDirectives{false, false, -40.0}));
    EXPECT_EQ(empty->title, "T");
    EXPECT_EQ(empty->parent_version, 2u);
}

// Entries of ops and transitions may each be a positional array or an object with keys in any
// order, and a kind may be a one-key object with a null value.
TEST(EdlReader, ArrayFormsAndKindObject) {
    auto list = read_edit_decision_list(
        R"([7,"r",[["keep",0,4],["remove",1,2],{"startSeconds":5,"endSeconds":6,"type":"keep"}],"t",3,)"
        R"([[1,{"fadeBlack":null},500],{"durationMs":0,"kind":"crossfade","afterKeepIndex":99}],)"
        R"([true,true,-30.5]])");
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->version, 7u);
    EXPECT_EQ(list->ops, (std::vector<EditOp>{{EditOp::Type::Keep, 0, 4},
                                              {EditOp::Type::Remove, 1, 2},
                                              {EditOp::Type::Keep, 5, 6}}));
    EXPECT_EQ(list->title, "t");
    EXPECT_EQ(list->parent_version, 3u);
    // The reader accepts index 99 though no such range exists, and a zero duration.
    EXPECT_EQ(*list->transitions, (std::vector<Transition>{{1, TransitionKind::FadeBlack, 500},
                                                           {99, TransitionKind::Crossfade, 0}}));
    EXPECT_EQ(list->audio, (AudioDirectives{true, true, -30.5}));

    // Trailing values of the list and of the audio array may be left out.
    auto short_forms = read_edit_decision_list(R"([1,"r",[],null,null,null,[false]])");
    ASSERT_TRUE(short_forms) << short_forms.error().text();
    // The one-element audio array sets normalize, and the gate and threshold take their defaults.
    EXPECT_EQ(short_forms->audio, (AudioDirectives{false, false, -40.0}));
    // Five elements are enough, leaving out transitions and audio, while four are refused in the
    // table above.
    EXPECT_TRUE(read_edit_decision_list(R"([1,"r",[],null,null])"));
}

TEST(EdlReader, UnknownKeysSkippedAtEveryLevel) {
    // An unknown top-level value 10000 brackets deep is accepted, unlike the 200 levels refused
    // inside an operation below.
    const std::string deep(10000, '[');
    // "Version" differs only in case, so it is one more unknown key and its string is ignored; the
    // op also repeats the unknown "label" key without being refused.
    auto list = read_edit_decision_list(
        R"({"label":{"a":[1,2.5e3,-0,true,null,"x\u00e9\"",{}]},"version":1,"Version":"ignored","resourceId":"r",)"
        R"("ops":[{"label":[[["deep"]]],"type":"keep","startSeconds":1,"endSeconds":2,"label":1}],)"
        R"("transitions":[{"afterKeepIndex":0,"label":"x","kind":"fadeBlack","durationMs":10}],)"
        R"("audio":{"label":null,"noiseGate":true},"deep":)" +
        deep + std::string(10000, ']') + "}");
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->ops, (std::vector<EditOp>{{EditOp::Type::Keep, 1, 2}}));
    // The audio object leaves normalize off and the threshold at −40.
    EXPECT_EQ(list->audio, (AudioDirectives{false, true, -40.0}));
}

TEST(EdlReader, KeysMatchAfterUnescapingAndCaseMatters) {
    auto escaped = read_edit_decision_list(R"({"\u0076ersion":1,"resource\u0049d":"r","ops":[]})");
    ASSERT_TRUE(escaped) << escaped.error().text();
    auto upper = read_edit_decision_list(R"({"Version":1,"resourceId":"r","ops":[]})");
    ASSERT_FALSE(upper);
    // "Version" is skipped as unknown, so the object ends without a version, and the refusal sits
    // at its last byte, column 39.
    EXPECT_EQ(upper.error().text(), "missing field `version` at line 1 column 39");
}

TEST(EdlReader, NumbersForTimesAndLimits) {
    // Times take any number the reader can hold as a double, reversed and negative ranges
    // included; such ranges are refused only when a timeline is built.
    auto list = read_edit_decision_list(
        R"({"version":4294967295,"resourceId":"r","ops":[)"
        R"({"type":"keep","startSeconds":3,"endSeconds":-7},)"
        R"({"type":"keep","startSeconds":1.005,"endSeconds":1e2},)"
        R"({"type":"keep","startSeconds":18446744073709551616,"endSeconds":-9223372036854775809},)"
        R"({"type":"keep","startSeconds":0.1E-1,"endSeconds":123456789012345678901234567890}],)"
        R"("transitions":[[18446744073709551615,"crossfade",4294967295]],"audio":[false,false,-1e-400]})");
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->version, 4294967295u);
    EXPECT_EQ(list->ops[0].start_seconds, 3.0);
    EXPECT_EQ(list->ops[0].end_seconds, -7.0);
    EXPECT_EQ(list->ops[1].start_seconds, 1.005);
    EXPECT_EQ(list->ops[1].end_seconds, 100.0);
    // Integers beyond 64 bits still become doubles when they are times.
    EXPECT_EQ(list->ops[2].start_seconds, 18446744073709551616.0);
    EXPECT_EQ(list->ops[2].end_seconds, -9223372036854775809.0);
    EXPECT_EQ(list->ops[3].start_seconds, 0.01);
    // A 30-digit integer is rounded to the nearest double.
    EXPECT_DOUBLE_EQ(list->ops[3].end_seconds, 1.2345678901234568e29);
    // The index takes the largest 64-bit value, and the duration the largest 32-bit one.
    EXPECT_EQ((*list->transitions)[0].after_keep_index, UINT64_MAX);
    EXPECT_EQ((*list->transitions)[0].duration_ms, UINT32_MAX);
    // −1e-400 underflows and reads as zero, while −1e400 is refused as out of range in the table.
    EXPECT_EQ(list->audio->noise_gate_threshold_db, 0.0);
}

TEST(EdlReader, NestingLimitInsideOperations) {
    // Values inside an operation are kept whole until its tag is known, so
    // their depth is bounded (unknown values elsewhere are skipped flat).
    const std::string prefix =
        R"({"version":1,"resourceId":"r","ops":[{"type":"keep","startSeconds":0,"endSeconds":1,"x":)";
    // Of the 200 brackets, the refusal comes at the 125th, when 3 + 125 = 128 levels are open.
    auto list =
        read_edit_decision_list(prefix + std::string(200, '[') + std::string(200, ']') + "}]}");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "recursion limit exceeded");
    EXPECT_EQ(list.error().column, prefix.size() + 125);  // three levels are already open
}

TEST(KeepOps, OrdersByStartStablyAndChangesNothingElse) {
    // keep_ops keeps only Keep ops and orders them by start, leaving each range as written. [5, 1]
    // stays reversed and ahead of [5, 9], as in the input; [−2, 3] stays negative; and both copies
    // of [0, 4] remain.
    const std::vector<EditOp> ops = {
        {EditOp::Type::Keep, 12.5, 20}, {EditOp::Type::Remove, 0, 30}, {EditOp::Type::Keep, 0, 4},
        {EditOp::Type::Keep, 5, 1},     {EditOp::Type::Keep, 5, 9},    {EditOp::Type::Keep, -2, 3},
        {EditOp::Type::Keep, 0, 4},
    };
    EXPECT_EQ(keep_ops(ops),
              (std::vector<KeptRange>{{-2, 3}, {0, 4}, {0, 4}, {5, 1}, {5, 9}, {12.5, 20}}));
    // Empty input and input with only Remove ops both give no ranges.
    EXPECT_TRUE(keep_ops({}).empty());
    EXPECT_TRUE(keep_ops({{EditOp::Type::Remove, 0, 1}, {EditOp::Type::Remove, 2, 3}}).empty());
}

}  // namespace
}  // namespace media_engine::edl
