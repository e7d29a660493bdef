/*
 * Decodes base64 and hex, hashes with SHA-256, checks and verifies Ed25519 keys and signatures,
 * and opens AES-256-GCM data, all on OpenSSL's EVP and BIGNUM interfaces. Each OpenSSL object is
 * held by a unique_ptr whose Deleter calls the matching free function, so every early return or
 * throw releases it. Set-up failures throw Error carrying OpenSSL's queued reason, while
 * decryption that fails on the data itself returns nullopt. Buffers that may hold key or plain
 * text are zeroed with wipe before they are dropped on error paths.
 */
#include "distribution/pack_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"

namespace brivane {

using guardian_core::Error;

namespace {

// Free is a template argument, so each alias names its OpenSSL free function without storing a
// pointer in the unique_ptr.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL's own reason for the last failure, or `fallback` when its queue is empty.
std::string openssl_reason(std::string_view fallback) {
  // The oldest queued error is taken and the rest cleared, so a later failure cannot report a
  // stale reason.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return buffer.data();
}

// Standard alphabet only: 'a' gives 26 and '/' gives 63, while '=', '-', '_' and white space give
// -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// BN_new returns null when allocation fails, which is turned into bad_alloc here.
BnPtr bn_new() {
  BnPtr n(BN_new());
  if (!n) throw std::bad_alloc();
  return n;
}

}  // namespace

void wipe(std::string& secret) noexcept { OPENSSL_cleanse(secret.data(), secret.size()); }

std::string decode_base64(std::string_view text) {
  // EVP_DecodeBlock trims white space and counts padding as zero bytes, so the strict form is checked here and
  // the padding taken off its result.
  if (text.size() % 4 != 0) throw Error(fmt::format("Invalid input length {}", text.size()));
  size_t padding = 0;
  // A nonempty input is at least 4 long here, so text[size − 2] is in range; "QQ==" gives padding
  // 2. Empty input yields an empty string.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (base64_value(text[i]) < 0) throw Error(fmt::format("Invalid symbol at offset {}", i));
  }
  if (padding > 0) {
    // The bits of the last symbol that fall beyond the data must be zero, so every value has one spelling.
    int last = base64_value(text[text.size() - padding - 1]);
    // Two padding symbols leave 4 unused bits in the last symbol, one leaves 2. In "QQ==", Q is 16
    // and 16 & 0x0f is 0, so it passes; "QR==" (R is 17) is rejected.
    int unused_mask = padding == 2 ? 0x0f : 0x03;
    if ((last & unused_mask) != 0) throw Error(fmt::format("Invalid last symbol at offset {}", text.size() - padding - 1));
  }
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock writes 3 bytes for every 4 symbols, padding included, so "QQ==" returns 3 and
  // the resize keeps 3 − 2 = 1 byte.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text), static_cast<int>(text.size()));
  if (n < 0) {
    wipe(out);
    throw Error("Invalid base64 input");
  }
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string encode_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// from_chars accepts either case, no sign and no "0x"; the size and end checks reject "1" and
// "1g", and "g1" fails in from_chars.
std::optional<unsigned char> parse_hex_byte(std::string_view pair) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(pair.data(), pair.data() + pair.size(), value, 16);
  if (pair.size() != 2 || ec != std::errc() || end != pair.data() + 2) return std::nullopt;
  return static_cast<unsigned char>(value);
}

std::string decode_hex_key(std::string_view text) {
  if (text.size() % 2 != 0) throw Error("hex key must have an even number of characters");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // The offset counts bytes, not characters: a bad pair starting at character 6 is reported at
    // byte offset 3. What was decoded so far is wiped before the throw.
    std::optional<unsigned char> byte = parse_hex_byte(text.substr(i, 2));
    if (!byte) {
      wipe(out);
      guardian_core::with_context(fmt::format("Invalid hex at byte offset {}", i / 2),
                                  [] { throw Error("invalid digit found in string"); });
    }
    out += static_cast<char>(*byte);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  // One-shot digest; length comes back as 32 for SHA-256.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw Error(fmt::format("SHA-256 failed: {}", openssl_reason("unknown error")));
  }
  return encode_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

void verify_sha256_hex(std::string_view expected, std::string_view data, std::string_view label) {
  std::string actual = sha256_hex(data);
  // The comparison is exact, so `expected` must be 64 lower-case hex digits to match encode_hex.
  if (actual != expected) throw Error(fmt::format("SHA-256 mismatch for {}: expected {}, got {}", label, expected, actual));
}

// Taken by value so the rejected copy can be wiped here; a 32-byte input is returned unchanged.
std::string check_aes_key_length(std::string bytes, std::string_view label) {
  if (bytes.size() != 32) {
    wipe(bytes);
    throw Error(fmt::format("{} must decode to exactly 32 bytes for AES-256-GCM, got {}", label, bytes.size()));
  }
  return bytes;
}

bool is_valid_ed25519_public_key(std::string_view key) {
  // OpenSSL 3.0 takes any 32 bytes as an Ed25519 public key and only fails later, at verification; the point is
  // decoded here as RFC 8032 describes: y below p, and (y² − 1) / (d·y² + 1) a square, which is x².
  if (key.size() != 32) return false;
  std::array<unsigned char, 32> little{};
  std::copy(key.begin(), key.end(), reinterpret_cast<char*>(little.data()));
  // The key is y in little-endian order with x's sign in the top bit of the last byte; that bit is
  // kept apart and cleared to leave y.
  bool x_sign = (little[31] & 0x80) != 0;
  little[31] &= 0x7f;

  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  BnPtr p = bn_new(), y = bn_new(), d = bn_new(), t = bn_new(), u = bn_new(), v = bn_new(), w = bn_new(),
        e = bn_new();
  // p = 2^255 − 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  if (BN_lebin2bn(little.data(), 32, y.get()) == nullptr) throw std::bad_alloc();
  // A y at or above p is a second spelling of a smaller value and is rejected.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = −121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  // 121666 is nonzero and p is prime, so this inverse exists; the check only guards the call.
  if (BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // u = y² − 1, v = d·y² + 1
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_copy(u.get(), t.get());
  BN_set_word(w.get(), 1);
  BN_mod_sub(u.get(), u.get(), w.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), w.get(), p.get(), ctx.get());
  // v has no inverse only when it is zero mod p, which gives no point.
  if (BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(w.get(), u.get(), t.get(), p.get(), ctx.get());  // x²
  // x = 0 with the sign bit set is rejected as a non-canonical encoding.
  if (BN_is_zero(w.get())) return !x_sign;                     // x = 0 has no negative form
  // Euler's criterion: x² is a square when (x²)^((p−1)/2) = 1.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
  // For a nonzero w the power is 1 when w is a square and p − 1 when it is not.
  return BN_is_one(t.get());
}

// Throws rather than returning a result. Ed25519 signs the whole message, so no digest is named
// and the one-shot EVP_DigestVerify is used; the error queue is cleared because a mismatch leaves
// entries in it.
void ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
  if (!key) throw Error(fmt::format("Cannot load the public key: {}", openssl_reason("unknown error")));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    throw Error(fmt::format("Cannot set up the verifier: {}", openssl_reason("unknown error")));
  }
  int ok = EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size());
  ERR_clear_error();
  if (ok != 1) throw Error("signature does not match the message and key");
}

std::optional<std::string> aes_256_gcm_open(std::string_view key, std::string_view nonce, std::string_view aad,
                                            std::string_view sealed) {
  // `sealed` is the ciphertext followed by its 16-byte tag.
  constexpr size_t kTag = 16;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  // The nonce length is set before key and nonce are loaded; a key not 32 bytes long throws here,
  // usually with the fallback message since OpenSSL queued nothing.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      key.size() != 32 || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) != 1) {
    throw Error(openssl_reason("cannot set up AES-256-GCM"));
  }
  // Data shorter than a tag is treated as a failed opening, not a set-up error.
  if (sealed.size() < kTag) return std::nullopt;
  std::string_view cipher = sealed.substr(0, sealed.size() - kTag);
  std::string tag(sealed.substr(sealed.size() - kTag));
  int n = 0;
  // Associated data is fed with a null output buffer and produces no plain text; empty data is
  // skipped.
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string plain(cipher.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  size_t done = 0;
  // EVP lengths are int: feed large archives in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  while (done < cipher.size()) {
    size_t slice = std::min(kSlice, cipher.size() - done);
    if (EVP_DecryptUpdate(ctx.get(), out + done, &n, bytes_of(cipher.substr(done)), static_cast<int>(slice)) != 1) {
      ERR_clear_error();
      wipe(plain);
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  // The tag must be set before the final call, which checks it; only then is the plain text
  // returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + done, &n) != 1) {
    // Text whose tag does not match is not the pack's, but it may still be most of it.
    ERR_clear_error();
    wipe(plain);
    return std::nullopt;
  }
  return plain;
}

}  // namespace brivane
