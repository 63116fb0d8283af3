/*
 * Parses minisign public-key and signature files and checks a download against them with
 * libsodium. Both parsers Base64-decode the key lines, check the exact decoded length, and then
 * split the bytes into fixed-size arrays by offset. verify first compares key ids. It then checks
 * the Ed25519 signature over the data or over its BLAKE2b-512 digest. Finally it checks the global
 * signature over the signature bytes followed by the trusted comment. verify initialises libsodium
 * itself and throws std::runtime_error when that fails.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quinsely::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void ensure_sodium() {
    // Thread-safe and idempotent; fails only when the system has no usable
    // random source, which leaves nothing sound to verify with.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Every 4 Base64 characters give at most 3 bytes, and the 3 spare bytes cover a final partial
    // group: 8 characters reserve 9 bytes.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are skipped and end must reach the end of the text, so trailing whitespace or
    // stray characters fail the decode rather than being ignored.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// Lines without their "\n" or "\r\n" ends; trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // For example "a\r\nb\n\n" yields "a", "b" and an empty line, and the empty last line is then
    // dropped.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The caller must make sure in holds at least offset + N bytes; the parsers check exact lengths
// first, so a 42-byte key line gives bytes 10 to 41 to the 32-byte key.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in,
               std::size_t offset) {
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

}  // namespace

// Bytes are printed last to first, two hex digits each: an id holding 01 02 03 04 05 06 07 08
// prints as "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    // minisign prints the id as a little-endian 64-bit number.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        text += kHex[*it >> 4];
        text += kHex[*it & 0xF];
    }
    return text;
}

Result<MinisignPublicKey> parse_public_key(std::string_view base64_file) {
    auto file = base64_decode(base64_file);
    if (!file) return fail("the public key is not Base64 text");
    // After trailing empty lines are dropped, the decoded file must be exactly a comment line and
    // a key line.
    auto lines =
        lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
        return fail("the public key is not a minisign public-key file");
    }
    auto raw = base64_decode(lines[1]);
    // The 42 bytes are the two-letter algorithm "Ed", an 8-byte key id and a 32-byte Ed25519 key.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return fail("the public key line is not an Ed25519 minisign key");
    }
    MinisignPublicKey key;
    copy_into(key.key_id, *raw, 2);
    copy_into(key.key, *raw, 10);
    return key;
}

Result<MinisignSignature> parse_signature(std::string_view text) {
    // decoded is declared outside the branch because text points into it afterwards, so it must
    // outlive every use of lines.
    std::vector<std::uint8_t> decoded;
    if (!text.starts_with(kUntrustedPrefix)) {
        // The manifest may carry the signature file Base64-encoded.
        std::string compact;
        for (char c : text) {
            // Line breaks and blanks are removed first because the Base64 text may be wrapped and
            // base64_decode rejects any character it cannot decode.
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
        }
        auto bytes = base64_decode(compact);
        if (!bytes) return fail("the signature is neither a minisign signature nor Base64 text");
        decoded = std::move(*bytes);
        text = std::string_view(reinterpret_cast<const char*>(decoded.data()), decoded.size());
    }
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix)) {
        return fail("the signature is not a minisign signature file");
    }
    auto raw = base64_decode(lines[1]);
    // The 74 bytes are the algorithm, an 8-byte key id and a 64-byte signature.
    if (!raw || raw->size() != 74) return fail("the signature line is malformed");
    MinisignSignature signature;
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        signature.prehashed = true;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        signature.prehashed = false;
    } else {
        return fail("the signature uses an unsupported algorithm");
    }
    copy_into(signature.key_id, *raw, 2);
    copy_into(signature.signature, *raw, 10);
    // The comment keeps its text after the prefix byte for byte, because the global signature is
    // checked over exactly these bytes.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("the global signature line is malformed");
    copy_into(signature.global_signature, *global, 0);
    return signature;
}

Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                    std::span<const std::uint8_t> data) {
    ensure_sodium();
    // A different key id fails before any signature check, and the message prints both ids the way
    // minisign shows them.
    if (signature.key_id != key.key_id) {
        return fail("the signature was made with key " + key_id_text(signature.key_id) +
                    ", not with the trusted key " + key_id_text(key.key_id));
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    std::span<const std::uint8_t> message = data;
    if (signature.prehashed) {
        static_assert(crypto_generichash_BYTES_MAX == 64);
        // For the prehashed form the message is the 64-byte unkeyed BLAKE2b digest of data, so
        // digest must stay alive while message points at it.
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        message = digest;
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                    key.key.data()) != 0) {
        return fail("the signature does not match the file");
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // a changed comment fails here even when the file signature matched.
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(),
                                             signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                    signed_comment.size(), key.key.data()) != 0) {
        return fail("the trusted comment does not match its signature");
    }
    return {};
}

}  // namespace quinsely::updater
