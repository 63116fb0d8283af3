// Signatures made by the real minisign tool with a throwaway key pair.
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "support/update_fixture.hpp"
#include "updater/minisign.hpp"

namespace quinsely::updater {
namespace {

using testing::Bytes;

// key() parses the trusted public key through value(), so it expects that parse to succeed.
class Minisign : public ::testing::Test {
  protected:
    MinisignPublicKey key() const {
        return parse_public_key(testing::trusted_keys().public_key_base64()).value();
    }

    // Parsing and verifying run in turn, and a parse error passes through unchanged, so tests
    // compare one message either way.
    Result<void> check(const std::string& signature_text, const Bytes& data) const {
        auto signature = parse_signature(signature_text);
        if (!signature) return std::unexpected(signature.error());
        return verify(key(), *signature, data);
    }

    // The data ends in control bytes, so signing covers binary content and not only text.
    const Bytes data_ = testing::to_bytes("the new agent\n\x01\x02\x03");
};

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesAsTextOrBase64) {
    // The same data is signed in the default prehashed form and in the legacy form; each signature
    // must verify as raw text and Base64-wrapped.
    auto prehashed = testing::trusted_keys().sign(data_, "timestamp:1 file:agent");
    auto legacy = testing::trusted_keys().sign(data_, "legacy", true);
    for (const auto& text :
         {prehashed, legacy, testing::base64(prehashed), testing::base64(legacy)}) {
        auto verified = check(text, data_);
        EXPECT_TRUE(verified) << verified.error().text();
    }
    // The prehashed flag tells the two forms apart, and the trusted comment is read back as it was
    // given to -t.
    EXPECT_TRUE(parse_signature(prehashed)->prehashed);
    EXPECT_FALSE(parse_signature(legacy)->prehashed);
    EXPECT_EQ(parse_signature(prehashed)->trusted_comment, "timestamp:1 file:agent");
}

TEST_F(Minisign, RefusesAChangedFile) {
    for (bool legacy : {false, true}) {
        auto signature = testing::trusted_keys().sign(data_, "c", legacy);
        Bytes changed = data_;
        // A flipped last bit, an appended zero byte and empty data must each fail, in both
        // signature forms.
        changed.back() ^= 1;
        EXPECT_EQ(check(signature, changed).error().text(),
                  "the signature does not match the file");
        Bytes longer = data_;
        longer.push_back(0);
        EXPECT_FALSE(check(signature, longer));
        EXPECT_FALSE(check(signature, {}));
    }
}

TEST_F(Minisign, RefusesAChangedTrustedComment) {
    for (bool legacy : {false, true}) {
        auto signature = testing::trusted_keys().sign(data_, "version 1.2.0", legacy);
        // The two comments are both 13 characters long, so only the trusted comment's text changes
        // and the file's layout stays the same.
        auto at = signature.find("version 1.2.0");
        ASSERT_NE(at, std::string::npos);
        signature.replace(at, 13, "version 9.9.9");
        EXPECT_EQ(check(signature, data_).error().text(),
                  "the trusted comment does not match its signature");
    }
}

TEST_F(Minisign, RefusesAnotherKeysSignatureEvenUnderTheTrustedKeyId) {
    // The foreign key's id differs, so refusal comes from the key-id check and names the key.
    auto foreign = testing::foreign_keys().sign(data_);
    auto refused = check(foreign, data_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("the signature was made with key "))
        << refused.error().text();

    // The same signature relabelled with the trusted key's id still fails.
    auto signature = parse_signature(foreign).value();
    // With the id overwritten, the key check passes and only the Ed25519 check is left to refuse
    // the signature.
    signature.key_id = key().key_id;
    EXPECT_EQ(verify(key(), signature, data_).error().text(),
              "the signature does not match the file");
}

TEST_F(Minisign, RefusesMalformedSignatures) {
    auto good = testing::trusted_keys().sign(data_);
    // Splits the signature at each newline, dropping any text after the last one; a minisign
    // signature file has exactly four lines.
    auto lines = [&] {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (auto end = good.find('\n'); end != std::string::npos; end = good.find('\n', start)) {
            out.push_back(good.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }();
    ASSERT_EQ(lines.size(), 4u);
    // Puts a newline after every part, as in the file minisign writes.
    auto join = [](std::initializer_list<std::string> parts) {
        std::string text;
        for (const auto& part : parts) text += part + "\n";
        return text;
    };
    std::string unknown_algorithm = lines[1];
    unknown_algorithm[2] = 'X';  // "RUQ" ("ED") -> "RUX"
    // Wrong line counts or a replaced third line are not a signature file. A cut or non-Base64
    // second line is a malformed signature line, and a cut fourth line is a malformed global
    // signature.
    const std::pair<std::string, std::string> cases[] = {
        {"", "the signature is not a minisign signature file"},
        {"not base64 at all!", "the signature is neither a minisign signature nor Base64 text"},
        {testing::base64("hello"), "the signature is not a minisign signature file"},
        {join({lines[0], lines[1], lines[2]}), "the signature is not a minisign signature file"},
        {join({lines[0], lines[1], lines[2], lines[3], "extra"}),
         "the signature is not a minisign signature file"},
        {join({lines[0], lines[1], "comment: x", lines[3]}),
         "the signature is not a minisign signature file"},
        {join({lines[0], lines[1].substr(4), lines[2], lines[3]}),
         "the signature line is malformed"},
        {join({lines[0], "%%%%", lines[2], lines[3]}), "the signature line is malformed"},
        {join({lines[0], unknown_algorithm, lines[2], lines[3]}),
         "the signature uses an unsupported algorithm"},
        {join({lines[0], lines[1], lines[2], lines[3].substr(4)}),
         "the global signature line is malformed"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_signature(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().text(), message) << text;
    }
    // Windows line ends are fine.
    std::string crlf;
    // Rebuilt with CRLF line ends, the signature must still verify.
    for (const auto& line : lines) crlf += line + "\r\n";
    EXPECT_TRUE(check(crlf, data_));
}

TEST_F(Minisign, ReadsPublicKeyFiles) {
    // The public key from the app configuration must parse, and its id, shown as text, must equal
    // the expected constant.
    auto compiled_in = parse_public_key(config::load_app_config().updater.pubkey);
    ASSERT_TRUE(compiled_in) << compiled_in.error().text();
    EXPECT_EQ(key_id_text(compiled_in->key_id), "5AB1CA4BFBB42C02");

    // Empty input, non-Base64 text, Base64 without the comment line, and a key line too short for
    // Ed25519 each have their own message.
    const std::pair<std::string, std::string> cases[] = {
        {"", "the public key is not a minisign public-key file"},
        {"***", "the public key is not Base64 text"},
        {testing::base64("RWQCLLT7S8qxWqbz1oj8O4XBCmWPDBW5X7lCQRoxLR6FFuebyx5KN3JT\n"),
         "the public key is not a minisign public-key file"},
        {testing::base64("untrusted comment: k\nRWQCLLT7\n"),
         "the public key line is not an Ed25519 minisign key"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_public_key(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().text(), message);
    }
}

}  // namespace
}  // namespace quinsely::updater
