// The updater against a loopback update endpoint, with updates signed by the
// real minisign tool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "support/update_fixture.hpp"
#include "updater/updater.hpp"

namespace quinsely::updater {
namespace {

using testing::Bytes;

// Each test gets its own fixture: a loopback update server and a temporary directory whose
// installed program SetUp fills with the old build, so an install has something to replace.
class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This is the file the updater replaces, and tests read it back to see whether an install
        // happened.
        target_ = dir_.path() / "quinsely-desktop";
        testing::write_bytes(target_, old_program_);
    }

    shell::UpdaterConfig settings() const {
        // The settings point at the loopback endpoint and trust only the keys from trusted_keys(),
        // so anything signed by foreign_keys() must fail.
        return {{server_.endpoint()}, testing::trusted_keys().public_key_base64()};
    }
    // Builds a fresh Updater on each call. It reports running as the current version and
    // linux-x86_64 as the platform, so manifests need that platform key. The default 1.1.2 matches
    // old_program_.
    Updater updater(std::string running = "1.1.2") const {
        auto made = Updater::create(settings(), running, Environment{"linux-x86_64", target_});
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
        // that return void.
        EXPECT_TRUE(made) << made.error().text();
        return std::move(*made);
    }
    // Publishes `program` as version `version`, signed with `signature`.
    void publish(const std::string& version, const Bytes& program, const std::string& signature) {
        // Both the file and the manifest are set again on each call, so a later publish replaces
        // the earlier one.
        server_.serve("/files/agent", program);
        server_.set_manifest(manifest_json(version, server_.url("/files/agent"), signature));
    }
    static std::string manifest_json(const std::string& version, const std::string& url,
                                     const std::string& signature) {
        // Joins the pieces without JSON escaping, so its arguments must not contain quotes or
        // backslashes. The test that needs escaping builds its manifest with nlohmann::json
        // instead.
        return "{\"version\":\"" + version + "\",\"platforms\":{\"linux-x86_64\":{\"url\":\"" +
               url + "\",\"signature\":\"" + signature + "\"}}}";
    }
    // Checks, expects an update, downloads and installs it.
    Result<void> check_and_install() {
        // check() gives an error, an empty result when there is nothing newer, or an update to
        // install.
        auto checked = updater().check();
        if (!checked) return std::unexpected(checked.error());
        // Records a test failure when no update was found, and also returns an error, so the
        // caller's own checks stop there.
        EXPECT_TRUE(*checked);
        if (!*checked) return fail("no update");
        // The progress and completion callbacks are left empty, because these tests look only at
        // the result and the target file.
        return (*checked)->download_and_install({}, {});
    }

    testing::UpdateServer server_;
    testing::TempDir dir_;
    std::filesystem::path target_;
    // The two builds differ, so the target's bytes show which one is installed.
    const Bytes old_program_ = testing::fake_program("agent 1.1.2");
    const Bytes new_program_ = testing::fake_program("agent 1.2.0");
};

TEST_F(UpdaterTest, NothingNewerIsNoUpdate) {
    const auto signature = testing::base64(testing::trusted_keys().sign(new_program_));
    // Each of these ranks at or below the running 1.1.2. For example, 1.1.2-rc.9 is a pre-release
    // and sorts before its release, and 1.1.2+rebuild only adds build metadata.
    for (const char* version : {"1.1.2", "1.1.1", "1.1.2+rebuild", "1.1.2-rc.9", "v1.0.0"}) {
        publish(version, new_program_, signature);
        auto checked = updater().check();
        ASSERT_TRUE(checked) << checked.error().text();
        EXPECT_FALSE(*checked) << version;
    }
    // A newer manifest without an entry for another platform key is none either way.
    server_.set_manifest(R"({"version":"1.0.0","platforms":{}})");
    EXPECT_FALSE(*updater().check());
    // An HTTP 204 with an empty body also reads as no update.
    server_.set_manifest("", 204);
    EXPECT_FALSE(*updater().check());
    // None of these checks downloads anything: the file is never requested and the target keeps
    // the old bytes.
    EXPECT_EQ(server_.requests("/files/agent"), 0);
    EXPECT_EQ(testing::read_bytes(target_), old_program_);
}

TEST_F(UpdaterTest, InstallsANewerVerifiedVersion) {
    publish("1.2.0", new_program_, testing::base64(testing::trusted_keys().sign(new_program_)));
    auto checked = updater().check();
    ASSERT_TRUE(checked && *checked);
    const auto& update = **checked;
    EXPECT_EQ(update.version(), "1.2.0");
    EXPECT_EQ(update.download_url(), server_.url("/files/agent"));

    std::size_t received = 0;
    std::optional<std::uint64_t> announced;
    int finished = 0;
    auto installed = update.download_and_install(
        [&](std::size_t chunk, std::optional<std::uint64_t> total) {
            received += chunk;
            announced = total;
        },
        [&] { ++finished; });
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(testing::read_bytes(target_), new_program_);
    // The chunk sizes add up to the whole program, and the server announced that same length as
    // the total.
    EXPECT_EQ(received, new_program_.size());
    EXPECT_EQ(announced, new_program_.size());
    // The completion callback runs exactly once per install.
    EXPECT_EQ(finished, 1);
}

TEST_F(UpdaterTest, AcceptsLegacyAndPlainTextSignatures) {
    // This signature is in the legacy form and Base64-wrapped, the way publish always sends it.
    auto legacy = testing::base64(testing::trusted_keys().sign(new_program_, "legacy", true));
    publish("1.2.0", new_program_, legacy);
    auto installed = check_and_install();
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(testing::read_bytes(target_), new_program_);

    // The signature file's own text, escaped into the JSON.
    testing::write_bytes(target_, old_program_);
    // Here the signature is the signature file's raw text, newlines included, placed unencoded.
    // nlohmann escapes it, which manifest_json would not.
    nlohmann::json manifest = {{"version", "1.2.0"},
                               {"platforms",
                                {{"linux-x86_64",
                                  {{"url", server_.url("/files/agent")},
                                   {"signature", testing::trusted_keys().sign(new_program_)}}}}}};
    server_.set_manifest(manifest.dump());
    ASSERT_TRUE(check_and_install());
    EXPECT_EQ(testing::read_bytes(target_), new_program_);
}

TEST_F(UpdaterTest, RefusesAnythingUnverifiedAndLeavesTheProgramAlone) {
    Bytes tampered = new_program_;
    // Flips one bit in the last byte, so the file no longer matches its signature.
    tampered.back() ^= 0x20;
    auto signature = testing::trusted_keys().sign(new_program_, "release 1.2.0");
    auto changed_comment = signature;
    // Swaps the 13 characters of the trusted comment. The signature over the file still holds, but
    // the signature covering the comment no longer does.
    changed_comment.replace(changed_comment.find("release 1.2.0"), 13, "release 1.3.0");
    // A correctly signed shell script, used to show that a valid signature alone is not enough to
    // install something.
    const Bytes not_a_program = testing::to_bytes("#!/bin/sh\nrm -rf ~\n");

    struct Case {
        const char* name;
        Bytes served;
        std::string signature;
        std::string error;
    };
    // Each expected text is a prefix of the real error. For example, "another key" stops before
    // the key's identity, and "no signature" stops before the parser's own detail.
    const Case cases[] = {
        {"changed file", tampered, signature,
         "the update failed its signature check: the signature does not match the file"},
        {"another key", new_program_, testing::foreign_keys().sign(new_program_),
         "the update failed its signature check: the signature was made with key"},
        {"changed trusted comment", new_program_, changed_comment,
         "the update failed its signature check: the trusted comment does not match its signature"},
        {"signature of another file", new_program_, testing::trusted_keys().sign(old_program_),
         "the update failed its signature check: the signature does not match the file"},
        {"no signature", new_program_, "", "the update's signature is unusable: "},
        {"garbage signature", new_program_, "c2lnbmF0dXJl",
         "the update's signature is unusable: the signature is not a minisign signature file"},
        {"signed, but no program", not_a_program, testing::trusted_keys().sign(not_a_program),
         "the update is not an executable program"},
    };
    for (const auto& c : cases) {
        // Every signature is sent Base64-wrapped; the empty one stays empty text.
        publish("1.2.0", c.served, testing::base64(c.signature));
        auto installed = check_and_install();
        ASSERT_FALSE(installed) << c.name;
        EXPECT_TRUE(installed.error().text().starts_with(c.error))
            << c.name << ": " << installed.error().text();
        EXPECT_EQ(testing::read_bytes(target_), old_program_) << c.name;
        // The directory must hold only the target, so a refused install leaves no downloaded or
        // partial file behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << c.name;
    }
}

TEST_F(UpdaterTest, CheckFailuresNameTheirCause) {
    // Errors name the endpoint by this origin plus /desktop/latest.json.
    const auto origin = "http://127.0.0.1:" + std::to_string(server_.port());
    // Truncated JSON: the closing brace is missing.
    server_.set_manifest("{\"version\": \"1.2.0\"", 200);
    EXPECT_EQ(updater().check().error().text(), "the manifest is not JSON");
    server_.set_manifest("oops", 500);
    EXPECT_EQ(updater().check().error().text(),
              "the update endpoint " + origin +
                  "/desktop/latest.json answered HTTP 500 Internal Server Error");
    server_.set_manifest(
        R"({"version":"1.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})");
    EXPECT_EQ(updater().check().error().text(),
              "the update 1.2.0 has no download for linux-x86_64");
    // A plain-HTTP download link to a non-loopback host is refused at check time, and the message
    // leaves out the link's query.
    server_.set_manifest(manifest_json("1.2.0", "http://downloads.example/agent?key=SECRET", "s"));
    EXPECT_EQ(updater().check().error().text(),
              "unusable download link: http://downloads.example/agent is not an HTTPS URL");
    // A file: link is refused as not a URL at all, rather than as non-HTTPS.
    server_.set_manifest(manifest_json("1.2.0", "file:///etc/passwd", "s"));
    EXPECT_EQ(updater().check().error().text(),
              "unusable download link: file:///etc/passwd is not a URL");
    // One byte over kMaxManifestBytes, which the error reports as 1048576.
    server_.set_manifest(std::string(kMaxManifestBytes + 1, ' '));
    EXPECT_EQ(updater().check().error().text(),
              "the answer of " + origin + "/desktop/latest.json is larger than 1048576 bytes");

    // Once the server has stopped the connection fails. Only the prefix is checked, because the
    // rest comes from the transport.
    server_.stop();
    auto refused = updater().check();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().text().starts_with("cannot fetch " + origin + "/desktop/latest.json: "))
        << refused.error().text();
}

TEST_F(UpdaterTest, DownloadFailuresAreInstallFailures) {
    publish("1.2.0", new_program_, testing::base64(testing::trusted_keys().sign(new_program_)));
    // The manifest still links to /files/agent, which now answers 404.
    server_.serve("/files/agent", testing::UpdateServer::Answer{404, "gone", "text/plain", ""});
    EXPECT_EQ(check_and_install().error().text(),
              "the download " + server_.url("/files/agent") + " answered HTTP 404 Not Found");

    // Redirects may only lead to HTTPS.
    server_.serve("/files/agent",
                  testing::UpdateServer::Answer{302, "", "text/plain", server_.url("/files/real")});
    server_.serve("/files/real", new_program_);
    EXPECT_TRUE(check_and_install().error().text().starts_with("cannot fetch "));
    EXPECT_EQ(server_.requests("/files/real"), 0);
    EXPECT_EQ(testing::read_bytes(target_), old_program_);
}

// fetch takes a link and a byte limit. A 1000-byte body fails at a limit of 999 and passes at
// exactly 1000, so a body equal to the limit is accepted. The error drops the query.
TEST_F(UpdaterTest, FetchKeepsToItsLimitAndHidesLinkQueries) {
    server_.serve("/big", Bytes(1000, 'x'));
    EXPECT_EQ(fetch(server_.url("/big?token=SECRET"), 999).error().text(),
              "the answer of " + server_.url("/big") + " is larger than 999 bytes");
    EXPECT_EQ(fetch(server_.url("/big"), 1000)->body.size(), 1000u);
}

TEST(Updater, CreationRefusesUnusableSettings) {
    testing::MinisignKeys keys;
    const auto key = keys.public_key_base64();
    struct Case {
        shell::UpdaterConfig settings;
        std::string running;
        std::string error;
    };
    // The cases are: an empty endpoint list, non-loopback HTTP, a key that is not Base64, and a
    // running version with only two parts.
    const Case cases[] = {
        {{{}, key}, "1.1.2", "no update endpoint is configured"},
        {{{"http://updates.example/latest.json"}, key},
         "1.1.2",
         "unusable update endpoint: http://updates.example/latest.json is not an HTTPS URL"},
        {{{"https://updates.example/latest.json"}, "not a key"},
         "1.1.2",
         "invalid updater public key: the public key is not Base64 text"},
        {{{"https://updates.example/latest.json"}, key},
         "1.1",
         "the running version \"1.1\" is not a semantic version"},
    };
    for (const auto& c : cases) {
        auto made = Updater::create(c.settings, c.running);
        ASSERT_FALSE(made) << c.error;
        EXPECT_EQ(made.error().text(), c.error);
    }
    // The compiled-in settings make a working updater; loopback HTTP is allowed.
    EXPECT_TRUE(Updater::create(config::load_app_config().updater, "1.1.2"));
    // Both the localhost name and the IPv6 loopback literal may use plain HTTP.
    EXPECT_TRUE(Updater::create({{"http://localhost:8/x", "http://[::1]:8/x"}, key}, "1.1.2"));
}

}  // namespace
}  // namespace quinsely::updater
