/*
 * Tests the decoding and cryptographic helpers used for packs: strict base64, hex keys, SHA-256
 * digest checks, the AES-256 key length, Ed25519 public-key validity and signature checks,
 * AES-256-GCM opening, and key wiping. Decoders and checks throw guardian_core::Error, whose chain
 * is compared through chain_of; aes_256_gcm_open returns nullopt instead of throwing. Signing and
 * sealing come from the test fixtures, and the helpers here only verify or open.
 */
#include <gtest/gtest.h>

#include "chain_of.hpp"
#include "crypto_fixtures.hpp"
#include "guardian_core/util/error.hpp"
#include "distribution/pack_crypto.hpp"

namespace {

using Chain = std::vector<std::string>;

using testing_support::chain_of;

// Only the standard alphabet with padding is accepted. In "QR==" the second character carries two
// bits into the byte and four unused bits: Q (16, 010000) leaves them zero and R (17, 010001) does
// not, so it is refused.
TEST(Base64, StrictStandardForm) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: refused
  };
  const Case cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"QQ", std::nullopt},        // padding is required
      {" QQ==", std::nullopt},     // no white space, not even at the ends
      {"QQ==\n", std::nullopt},
      {"QR==", std::nullopt},      // unused bits must be zero
      {"QUJ=", std::nullopt},
      {"-_-_", std::nullopt},      // URL-safe alphabet is another encoding
      {"QQ=A", std::nullopt},
      {"====", std::nullopt},
      {"QQ==QQ==", std::nullopt},  // padding only at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes) {
      EXPECT_EQ(brivane::decode_base64(c.text), *c.bytes);
    } else {
      EXPECT_THROW(brivane::decode_base64(c.text), guardian_core::Error);
    }
  }
}

// The message gives the position, not the text: "secretkey" is 9 characters, so the first '!' is
// at offset 9.
TEST(Base64, ErrorsNeverQuoteTheInput) {
  Chain chain = chain_of([] { brivane::decode_base64("secretkey!!="); });
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].find("secret"), std::string::npos);
  EXPECT_NE(chain[0].find("offset 9"), std::string::npos) << chain[0];
}

// An odd length is refused before any digit is checked; after that, each pair is parsed and the
// offset counts pairs, so the bad pair in "00+1" is byte 1. Both cases of hex digits are accepted.
TEST(HexKey, DecodesPairsAndNamesTheBadOne) {
  EXPECT_EQ(brivane::decode_hex_key(""), "");
  EXPECT_EQ(brivane::decode_hex_key("00ff0A0b"), std::string("\x00\xff\x0a\x0b", 4));
  struct Case {
    std::string text;
    Chain chain;
  };
  const Case cases[] = {
      {"abc", {"hex key must have an even number of characters"}},
      {"0g", {"Invalid hex at byte offset 0", "invalid digit found in string"}},
      {"00+1", {"Invalid hex at byte offset 1", "invalid digit found in string"}},
      {"00001", {"hex key must have an even number of characters"}},
      {"00 1", {"Invalid hex at byte offset 1", "invalid digit found in string"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(chain_of([&] { brivane::decode_hex_key(c.text); }), c.chain);
  }
}

// Digests compare as exact text, so uppercase hex of the same digest fails; the message names the
// label, the expected digest and the one computed.
TEST(Sha256, HexDigestAndByteExactComparison) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(brivane::sha256_hex("abc"), abc);
  EXPECT_NO_THROW(brivane::verify_sha256_hex(abc, "abc", "x"));
  std::string upper = abc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(chain_of([&] { brivane::verify_sha256_hex(upper, "abc", "demo"); }),
            Chain{"SHA-256 mismatch for demo: expected " + upper + ", got " + abc});
}

TEST(AesKeyLength, ExactlyThirtyTwoBytes) {
  // A key of the right length is returned unchanged; the second argument names the source in the
  // message.
  EXPECT_EQ(brivane::check_aes_key_length(std::string(32, 'k'), "L"), std::string(32, 'k'));
  EXPECT_EQ(chain_of([] { brivane::check_aes_key_length(std::string(31, 'k'), "SOME_VAR"); }),
            Chain{"SOME_VAR must decode to exactly 32 bytes for AES-256-GCM, got 31"});
}

TEST(Ed25519, PublicKeyMustDecodeToACurvePoint) {
  testing_support::TestSigningKey key;
  EXPECT_TRUE(brivane::is_valid_ed25519_public_key(key.public_key()));
  // Builds a 32-byte encoding with little-endian y: low fills byte 0, and top fills byte 31, whose
  // high bit is the sign of x.
  auto with_y = [](unsigned char low, unsigned char top = 0) {
    std::string k(32, '\0');
    k[0] = static_cast<char>(low);
    k[31] = static_cast<char>(top);
    return k;
  };
  EXPECT_TRUE(brivane::is_valid_ed25519_public_key(with_y(1)));          // the neutral point
  EXPECT_FALSE(brivane::is_valid_ed25519_public_key(with_y(1, 0x80)));   // x = 0 has no negative
  EXPECT_FALSE(brivane::is_valid_ed25519_public_key(with_y(2)));         // (y²−1)/(dy²+1) not a square
  EXPECT_FALSE(brivane::is_valid_ed25519_public_key(with_y(7)));
  EXPECT_TRUE(brivane::is_valid_ed25519_public_key(with_y(3)));
  EXPECT_FALSE(brivane::is_valid_ed25519_public_key(std::string(31, '\xff') + "\x7f"));  // y ≥ p
  // 31 bytes is refused for its length alone.
  EXPECT_FALSE(brivane::is_valid_ed25519_public_key(std::string(31, '\0')));
}

TEST(Ed25519, VerifiesOnlyTheSignedMessage) {
  testing_support::TestSigningKey key, other;
  // Each change below, a different message, a different key or one flipped bit in the last
  // signature byte, must make verification throw.
  std::string signature = key.sign("message");
  EXPECT_NO_THROW(brivane::ed25519_verify(key.public_key(), "message", signature));
  EXPECT_THROW(brivane::ed25519_verify(key.public_key(), "messagE", signature), guardian_core::Error);
  EXPECT_THROW(brivane::ed25519_verify(other.public_key(), "message", signature), guardian_core::Error);
  signature[63] = static_cast<char>(signature[63] ^ 0x01);
  EXPECT_THROW(brivane::ed25519_verify(key.public_key(), "message", signature), guardian_core::Error);
}

TEST(AesGcm, OpensOnlyWhatWasSealedWithTheSameKeyNonceAndAad) {
  const std::string key(32, 'k'), nonce(12, 'n');
  std::string sealed = testing_support::aes_256_gcm_seal(key, nonce, "aad", "plain archive");
  // The sealed form is the ciphertext plus a 16-byte tag: 13 + 16 = 29.
  EXPECT_EQ(sealed.size(), std::string("plain archive").size() + 16);
  EXPECT_EQ(brivane::aes_256_gcm_open(key, nonce, "aad", sealed), "plain archive");
  EXPECT_EQ(brivane::aes_256_gcm_open(key, nonce, "", sealed), std::nullopt);
  EXPECT_EQ(brivane::aes_256_gcm_open(std::string(32, 'K'), nonce, "aad", sealed), std::nullopt);
  std::string tampered = sealed;
  tampered[0] = static_cast<char>(tampered[0] ^ 1);
  EXPECT_EQ(brivane::aes_256_gcm_open(key, nonce, "aad", tampered), std::nullopt);
  // 15 bytes is shorter than a tag, so it is refused as well, not only altered bytes.
  EXPECT_EQ(brivane::aes_256_gcm_open(key, nonce, "aad", sealed.substr(0, 15)), std::nullopt);
  // An empty plain text still carries a tag.
  EXPECT_EQ(brivane::aes_256_gcm_open(key, nonce, "", testing_support::aes_256_gcm_seal(key, nonce, "", "")), "");
}

// The guard zeroes every byte and keeps the length, both at normal scope exit and during unwinding
// from an exception.
TEST(Wipe, KeyBytesAreZeroedHoweverTheScopeEnds) {
  std::string key(32, 'k');
  { brivane::WipeOnExit guard(key); }
  EXPECT_EQ(key, std::string(32, '\0'));

  std::string other(48, 'o');
  try {
    brivane::WipeOnExit guard(other);
    throw std::runtime_error("bad key");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(other, std::string(48, '\0'));
}

}  // namespace
