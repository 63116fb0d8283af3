// Verification of minisign signatures: the prehashed form ("ED", Ed25519 over
// the BLAKE2b-512 hash of the file) and the legacy form ("Ed", Ed25519 over the
// file itself). The trusted comment is covered by the global signature and is
// always checked with it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quinsely::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key from the Base64 text of a minisign public-key file (a comment line
// and the key line), as the updater settings carry it.
Result<MinisignPublicKey> parse_public_key(std::string_view base64_file);

struct MinisignSignature {
    bool prehashed = false;  // "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// A signature file's text (four lines: untrusted comment, signature, trusted
// comment, global signature), or the Base64 encoding of that text.
Result<MinisignSignature> parse_signature(std::string_view text);

// Succeeds only when `signature` was made by `key` over exactly `data` and its
// trusted comment is the one that was signed.
Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                    std::span<const std::uint8_t> data);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace quinsely::updater
