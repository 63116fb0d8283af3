/*
 * Drives ResourceApiClient against a local LiveService that can script faults per route. It checks
 * which failures are retried with back-off, which fail at once, and the exact error and warning
 * texts. Time comes from a ManualClock, so back-off pauses are read from clock->slept() instead of
 * being waited out. A runtime::Runtime runs spawned requests, which tests join or wait on until
 * idle. The fixture captures warnings before the client exists and requires every record to carry
 * the api target.
 */
#include "api/resource_api_client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "logging/install.hpp"
#include "support/live_client.hpp"
#include "support/live_service.hpp"
#include "support/secrets.hpp"

namespace quinsely::api {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::LiveRoute;
using testing::LiveService;
using util::ServiceJson;

const ServiceJson kInitBody = {{"track", "video"}};

class ClientTest : public ::testing::Test {
  protected:
    std::vector<std::string> warnings() const {
        std::vector<std::string> lines;
        for (const auto& record : capture.records_at(log::Level::Warn)) {
            EXPECT_EQ(record.target, "quinsely_desktop::api");
            lines.push_back(record.message);
        }
        return lines;
    }

    // Members initialize in declaration order, so the capture, service, clock and runtime all
    // exist before client is built from them. The client is also destroyed before any of them.
    log::LogCapture capture = log::install_capture(log::Level::Warn);
    LiveService service;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    runtime::Runtime tasks;
    // The stall test passes HttpClient::kDefaultStallTimeout in this argument's place. Passing 24h
    // here keeps the no-progress cut out of these tests.
    ResourceApiClient client = testing::live_client(service, clock, 24h, "res-42", tasks);
};

TEST_F(ClientTest, RetriesA503OnceAfterHalfASecond) {
    service.script(LiveRoute::Init, {Fault::with_status(503)});
    auto reply = client.send("/live/init", kInitBody);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    // One scripted 503 and then the default answer: two calls, a single 500 ms pause and one
    // warning.
    EXPECT_EQ(service.count(LiveRoute::Init), 2u);
    EXPECT_EQ(clock->slept(), 500ms);
    EXPECT_EQ(warnings(), std::vector<std::string>{"POST /live/init failed, retrying in 500ms"});
}

TEST_F(ClientTest, SendsTheBearerTokenAndJsonWithNoOtherHeaderOfItsOwn) {
    ASSERT_TRUE(client.post_ok("/live/stop", ServiceJson::object()));
    const auto calls = service.calls(LiveRoute::Stop);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].resource_id, "res-42");
    EXPECT_EQ(calls[0].authorization, "Bearer test-token");
    EXPECT_EQ(calls[0].content_type, "application/json");
    EXPECT_EQ(calls[0].body, "{}");
    for (const auto& name : calls[0].header_names) {
        // What the HTTP layer itself sends, plus our two.
        EXPECT_TRUE(name == "host" || name == "accept" || name == "content-length" ||
                    name == "authorization" || name == "content-type" || name == "remote_addr" ||
                    name == "remote_port" || name == "local_addr" || name == "local_port")
            << name;
    }
}

TEST_F(ClientTest, WritesKeysInAscendingOrder) {
    ServiceJson body;
    // Keys are inserted with track first, yet the body is expected with startSegment first.
    body["track"] = "video";
    body["startSegment"] = 3;
    ASSERT_TRUE(client.post_ok("/live/more-urls", body));
    EXPECT_EQ(service.calls(LiveRoute::MoreUrls).at(0).body,
              R"({"startSegment":3,"track":"video"})");
}

struct RefusalCase {
    int status;
    std::string body;
    std::string expected;
};

class ClientRefusal : public ClientTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ClientRefusal, FailsAtOnceWithStatusAndBody) {
    service.script(LiveRoute::Init, {Fault::with_status(GetParam().status, GetParam().body)});
    auto reply = client.send("/live/init", kInitBody);
    // A refusal is not retried: one call, no pause and no warning. The error text joins the status
    // phrase and the body with " - ".
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), GetParam().expected);
    EXPECT_EQ(service.count(LiveRoute::Init), 1u);
    EXPECT_EQ(clock->slept(), 0ms);
    EXPECT_TRUE(warnings().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ClientRefusal,
    ::testing::Values(
        RefusalCase{403, "token expired", "POST /live/init failed: 403 Forbidden - token expired"},
        RefusalCase{404, "no such resource",
                    "POST /live/init failed: 404 Not Found - no such resource"},
        RefusalCase{499, "", "POST /live/init failed: 499 <unknown status code> - "},
        RefusalCase{400, "bad \xff\xfe end",
                    "POST /live/init failed: 400 Bad Request - bad \xEF\xBF\xBD\xEF\xBF\xBD end"}),
    [](const auto& info) { return "Status" + std::to_string(info.param.status); });

TEST_F(ClientTest, WrongTokenIsRefusedAndNeverLogged) {
    // The 401 is treated as a refusal. expect_no_secret then checks that the token text appears in
    // no captured record.
    ResourceApiClient wrong("secret-wrong-token", "res-42",
                            ClientSettings{service.base_url(), clock, tasks, 24h});
    auto reply = wrong.send("/live/init", kInitBody);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(),
              "POST /live/init failed: 401 Unauthorized - missing or wrong bearer token");
    testing::expect_no_secret(capture, "secret-wrong-token");
}

TEST_F(ClientTest, RetriesTimeoutsRateLimitsServerErrorsAndDroppedConnections) {
    // libcurl itself may try once more on a fresh connection when a reused one
    // drops without an answer (it depends on when it notices the drop), so a
    // dropped connection reaches the retry rules once or twice.
    service.script(LiveRoute::Init, {Fault::with_status(408), Fault::with_status(429),
                                     Fault::with_status(502), Fault::reset(), Fault::reset()});
    auto reply = client.send("/live/init", kInitBody);
    ASSERT_TRUE(reply) << reply.error().text();
    // Tolerant bounds, because the number of calls a dropped connection causes depends on
    // libcurl's own retry.
    EXPECT_GE(service.count(LiveRoute::Init), 5u);
    EXPECT_LE(service.count(LiveRoute::Init), 6u);
    const auto lines = warnings();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "POST /live/init failed, retrying in 500ms");
    EXPECT_EQ(lines[1], "POST /live/init failed, retrying in 1000ms");
    EXPECT_EQ(lines[2], "POST /live/init failed, retrying in 2000ms");
    // A dropped connection logs its transport text, prefixed "POST /live/init: ", before its retry
    // line, so this line is not a retry line.
    EXPECT_EQ(lines[3].rfind("POST /live/init: ", 0), 0u) << lines[3];
    // The pauses follow the schedule whichever way the drops were counted.
    EXPECT_TRUE(clock->slept() == 7500ms || clock->slept() == 15500ms) << clock->slept().count();
}

TEST_F(ClientTest, GivesUpAfterTheLastPauseThatFitsAndTheNextCallStartsAfresh) {
    service.set_policy([](const testing::RequestInfo& info) -> std::optional<Fault> {
        if (info.route == LiveRoute::Init) return Fault::with_status(500);
        return std::nullopt;
    });
    auto reply = client.send("/live/init", kInitBody);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "POST /live/init could not reach the server for 180s");
    EXPECT_EQ(clock->slept(), 175500ms);
    // 22 calls: the first attempt plus one after each of the 21 pauses, the same schedule as in
    // the back-off test.
    EXPECT_EQ(service.count(LiveRoute::Init), 22u);

    // The second send gets a fresh back-off: a single 500 ms pause on top of 175500 ms gives
    // 176000 ms.
    service.set_policy(nullptr);
    service.script(LiveRoute::Init, {Fault::with_status(503)});
    capture.clear();
    ASSERT_TRUE(client.send("/live/init", kInitBody));
    EXPECT_EQ(clock->slept(), 176000ms);
    EXPECT_EQ(warnings(), std::vector<std::string>{"POST /live/init failed, retrying in 500ms"});
}

TEST_F(ClientTest, UnreachableServiceIsRetriedWithTheTransportText) {
    std::string closed_url;
    {
        LiveService gone;
        // The service is destroyed at the end of this block, so closed_url names a port that
        // nothing listens on.
        closed_url = gone.base_url();
    }
    ResourceApiClient lost("test-token", "res-42", ClientSettings{closed_url, clock, tasks, 24h});
    auto reply = lost.send("/live/stop", ServiceJson::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "POST /live/stop could not reach the server for 180s");
    const auto lines = warnings();
    // Each of the 22 attempts logs a transport warning, and each of the 21 pauses between them
    // logs a retry line.
    ASSERT_EQ(lines.size(), 22u + 21u);
    EXPECT_EQ(lines[0].rfind("POST /live/stop: ", 0), 0u) << lines[0];
    // "onnect" matches the transport text whether it says "connect" or "Connect".
    EXPECT_NE(lines[0].find("onnect"), std::string::npos) << lines[0];
}

TEST_F(ClientTest, CutsAStalledRequestAfterThirtySecondsWithoutProgress) {
    // Unlike the fixture's client, this one uses the 30 s no-progress limit, measured on the
    // manual clock.
    auto stalling = testing::live_client(service, clock, HttpClient::kDefaultStallTimeout);
    service.script(LiveRoute::Init, {Fault::stall()});
    auto pending = tasks.spawn([&] { return stalling.send("/live/init", kInitBody); });
    // Waits until the service is actually holding the request, so the clock advances below count
    // against it.
    ASSERT_TRUE(service.wait_until([&] { return service.injected()[Fault::Kind::Stall] == 1; }));
    // Not cut before 30 s without progress (libcurl checks about once a second)...
    clock->advance(29s);
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(pending.is_finished());
    // ...and cut once 30 s passed without a byte moving.
    clock->advance(1s);
    // After the cut, the attempt is retried. The one scripted stall is already spent, so the retry
    // gets the default answer and the send succeeds. release_stalls frees the request that is
    // still held.
    auto reply = pending.join_for(10s);
    service.release_stalls();
    ASSERT_TRUE(reply && *reply);
    ASSERT_TRUE(**reply) << (**reply).error().text();
    const auto lines = warnings();
    ASSERT_FALSE(lines.empty());
    // The stall is reported in the transport form before its retry line.
    EXPECT_EQ(lines[0], "POST /live/init: no data moved for 30s");
}

TEST(ServiceUrl, EveryPathSegmentIsPercentEncoded) {
    struct Case {
        std::string resource;
        std::string path;
        std::string url;
    };
    // Each case shows one encoding rule. The unreserved characters -_.~ stay as they are. "/" in a
    // resource becomes %2F, so it cannot add path segments. "." and ".." are encoded whole, so
    // they are not dot segments. "%" becomes %25, so "%2F" is not passed through. é becomes its
    // two UTF-8 bytes. The path is encoded segment by segment with its slashes kept.
    const Case cases[] = {
        {"rec-1_2.x~", "/live/init", "http://h:1/api/resources/rec-1_2.x~/live/init"},
        {"a b", "/live/init", "http://h:1/api/resources/a%20b/live/init"},
        {"../../x", "/live/stop", "http://h:1/api/resources/..%2F..%2Fx/live/stop"},
        {"..", "/live/stop", "http://h:1/api/resources/%2E%2E/live/stop"},
        {".", "/live/stop", "http://h:1/api/resources/%2E/live/stop"},
        {"?q=1#frag", "/live/event", "http://h:1/api/resources/%3Fq%3D1%23frag/live/event"},
        {"a\nb%2F", "/live/x y", "http://h:1/api/resources/a%0Ab%252F/live/x%20y"},
        {"caf\u00e9", "/live/init", "http://h:1/api/resources/caf%C3%A9/live/init"},
    };
    for (const auto& c : cases) {
        // Settings holding only a base URL are enough to build URLs; no request is sent here.
        ResourceApiClient client("t", c.resource, ClientSettings{"http://h:1"});
        EXPECT_EQ(client.service_url(c.path), c.url) << c.resource;
    }
}

TEST_F(ClientTest, AUrlTheHttpLibraryRefusesFailsAtOnce) {
    // A space in the base URL makes the HTTP layer reject the request before sending it. This
    // counts as a refusal: no pause, no warning, no call.
    ResourceApiClient refused("test-token", "res-42",
                              ClientSettings{service.base_url() + "/a b", clock, tasks, 24h});
    auto reply = refused.send("/live/init", kInitBody);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text().rfind("POST /live/init failed: ", 0), 0u)
        << reply.error().text();
    EXPECT_EQ(clock->slept(), 0ms);
    EXPECT_TRUE(warnings().empty());
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(ClientTest, AWindingDownClientNeitherRetriesNorWaitsOnAStalledService) {
    std::stop_source stopping, quitting;
    // A real clock is used because the second half measures elapsed wall time. The first token
    // ends retrying, and the second cuts a request that is in flight.
    auto winding =
        testing::live_client(service, runtime::real_clock(), HttpClient::kDefaultStallTimeout)
            .winding_down_with({stopping.get_token(), quitting.get_token()});
    // Once the capture stops, a failure is not tried again.
    stopping.request_stop();
    service.script(LiveRoute::Init, {Fault::with_status(503)});
    auto reply = winding.send("/live/init", kInitBody);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(),
              "POST /live/init gave up: the capture was stopped before the service answered");
    // Only one call: the 503 got no second attempt.
    EXPECT_EQ(service.count(LiveRoute::Init), 1u);

    // Once the agent quits, a request the service holds is cut within moments,
    // not after the usual 30 s.
    service.script(LiveRoute::Init, {Fault::stall()});
    const auto began = std::chrono::steady_clock::now();
    auto pending = tasks.spawn([&] { return winding.send("/live/init", kInitBody); });
    ASSERT_TRUE(service.wait_until([&] { return service.injected()[Fault::Kind::Stall] == 1; }));
    quitting.request_stop();
    auto cut = pending.join_for(10s);
    service.release_stalls();
    ASSERT_TRUE(cut && *cut);
    EXPECT_FALSE(**cut);
    // Well under the 30 s no-progress limit this client would otherwise wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(ClientTest, PostJsonDecodesOrFailsOnceWithTheDecoderText) {
    // The service's default init answer carries an initUrl key.
    auto decoded = client.post_json<ServiceJson>("/live/init", kInitBody);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_TRUE(decoded->contains("initUrl"));

    service.script(LiveRoute::Init, {Fault::bad_json("{\"initUrl\": ")});
    auto broken = client.post_json<ServiceJson>("/live/init", kInitBody);
    ASSERT_FALSE(broken);
    // own_text is the client's message alone, while text() appends the decoder's message after ":
    // ".
    EXPECT_EQ(broken.error().own_text(), "Failed to parse response from /live/init");
    EXPECT_EQ(broken.error().text().rfind(
                  "Failed to parse response from /live/init: [json.exception.parse_error", 0),
              0u)
        << broken.error().text();
    // A decode failure is not retried: one call for each of the two post_json calls, and no pause.
    EXPECT_EQ(service.count(LiveRoute::Init), 2u);
    EXPECT_EQ(clock->slept(), 0ms);
}

struct Named {
    std::string name;
};
// post_json finds this overload by argument-dependent lookup. at() throws out_of_range for a
// missing key, which comes back as the parse failure text.
void from_json(const ServiceJson& json, Named& named) {
    json.at("name").get_to(named.name);
}

TEST_F(ClientTest, PostJsonFailsOnAMissingKey) {
    service.script(LiveRoute::Init, {Fault::with_status(200, R"({"other": 1})")});
    auto reply = client.post_json<Named>("/live/init", kInitBody);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(),
              "Failed to parse response from /live/init: [json.exception.out_of_range.403] key "
              "'name' not found");
    EXPECT_EQ(service.count(LiveRoute::Init), 1u);
}

// spawn_live_event makes exactly one attempt. A 500 is logged with the HTTP status text, while a
// 204 or a 302 logs nothing, and none of them pauses.
TEST_F(ClientTest, LiveEventIsOneAttemptWhateverTheAnswer) {
    service.script(LiveRoute::Event, {Fault::with_status(500)});
    client.spawn_live_event(ServiceJson{{"type", "chunkReady"}});
    ASSERT_TRUE(tasks.wait_idle(10s));
    EXPECT_EQ(service.count(LiveRoute::Event), 1u);
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "POST /live/event failed: HTTP status server error (500 Internal "
                              "Server Error)"});

    capture.clear();
    client.spawn_live_event(ServiceJson{{"type", "chunkReady"}});  // answered 204
    service.script(LiveRoute::Event, {Fault::with_status(302)});
    ASSERT_TRUE(tasks.wait_idle(10s));
    client.spawn_live_event(ServiceJson{{"type", "chunkReady"}});  // answered 302
    ASSERT_TRUE(tasks.wait_idle(10s));
    EXPECT_EQ(service.count(LiveRoute::Event), 3u);
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(clock->slept(), 0ms);
}

TEST_F(ClientTest, SpawnedPostRetriesThenLogsItsFailure) {
    service.script(LiveRoute::Stop, {Fault::with_status(503), Fault::with_status(404, "gone")});
    client.spawn_post("/live/stop", ServiceJson{{"reason", "x"}});
    ASSERT_TRUE(tasks.wait_idle(10s));
    EXPECT_EQ(service.count(LiveRoute::Stop), 2u);
    // The spawned post logs its error text behind a second "POST /live/stop failed: " prefix.
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "POST /live/stop failed, retrying in 500ms",
                  "POST /live/stop failed: POST /live/stop failed: 404 Not Found - gone"}));
}

TEST(ClientWithoutSetup, ReadingTheWebAppUrlBeforeSetupIsAProgrammingError) {
    // Built without ClientSettings: sending or spawning an event throws logic_error instead of
    // returning an error.
    ResourceApiClient client("token", "res");
    EXPECT_THROW(client.send("/live/init", kInitBody), std::logic_error);
    EXPECT_THROW(client.spawn_live_event(ServiceJson::object()), std::logic_error);
}

}  // namespace
}  // namespace quinsely::api
