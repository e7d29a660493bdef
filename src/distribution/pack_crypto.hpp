// The cryptography behind packs and the runtime-update manifest, on OpenSSL: strict standard base64, hex,
// SHA-256, Ed25519 verification and AES-256-GCM opening. Byte strings are held in std::string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brivane {

// Overwrites the bytes of a secret (a pack key, a decrypted pack) with zeros in a way the compiler cannot drop,
// so that it does not linger in memory that is freed or reused.
void wipe(std::string& secret) noexcept;

// Wipes a string when the scope ends, however it ends. REQUIRES: the string outlives the guard.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) noexcept : secret_(secret) {}
  ~WipeOnExit() { wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

// Standard base64 (RFC 4648 alphabet with "+" and "/", padding required, no white space, unused bits zero).
// Throws an Error naming the offset of the first bad character or the bad length; the error never quotes the
// input, since keys pass through here.
std::string decode_base64(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string encode_hex(std::string_view bytes);

// Two hexadecimal digits (0-9, a-f, A-F) as one byte; none for anything else.
std::optional<unsigned char> parse_hex_byte(std::string_view pair);

// Pairs of hexadecimal digits, from the start. Throws "hex key must have an even number of characters", or
// "Invalid hex at byte offset {}" (the pair's index) caused by the digit parser's error. "" gives "".
std::string decode_hex_key(std::string_view text);

// 64 lower-case hexadecimal digits of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Succeeds when sha256_hex(data) equals `expected` byte for byte; else throws
// "SHA-256 mismatch for {label}: expected {expected}, got {actual}".
void verify_sha256_hex(std::string_view expected, std::string_view data, std::string_view label);

// Returns the key when it is exactly 32 bytes; else throws
// "{label} must decode to exactly 32 bytes for AES-256-GCM, got {n}".
std::string check_aes_key_length(std::string bytes, std::string_view label);

// Whether 32 bytes decode to a point of the Ed25519 curve (RFC 8032 section 5.1.3).
bool is_valid_ed25519_public_key(std::string_view key);

// Verifies an Ed25519 signature (RFC 8032) over `message`. REQUIRES: a valid 32-byte key and a 64-byte
// signature. Throws an Error saying why when the signature does not verify.
void ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Opens AES-256-GCM: `sealed` is the ciphertext followed by its 16-byte tag. Returns the plain text, or none when
// the input is shorter than a tag or the tag does not match. REQUIRES: 32-byte key. Throws an Error when the
// cipher cannot be set up.
std::optional<std::string> aes_256_gcm_open(std::string_view key, std::string_view nonce, std::string_view aad,
                                            std::string_view sealed);

}  // namespace brivane
