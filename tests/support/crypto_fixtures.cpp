/*
 * Test fixtures built on OpenSSL. An Ed25519 key gives its raw public key as hex and signs
 * messages, raw or in base64. A standalone base64 encoder, AES-256-GCM sealing, and a gzip tar
 * archive built from a name-to-bytes map are also provided. Each OpenSSL helper frees its context
 * before throwing runtime_error on failure.
 */
#include "crypto_fixtures.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "guardian_core/util/fs.hpp"
#include "guardian_core/platform/process.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// Holding the EVP_PKEY behind this type keeps OpenSSL out of the header, and the destructor frees
// it.
struct TestSigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

// key_ is built first, so if generation throws, the already constructed member frees any key it
// got.
TestSigningKey::TestSigningKey() : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_->pkey) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
  size_t length = 32;
  public_key_.resize(length);
  EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(public_key_.data()), &length);
}

TestSigningKey::~TestSigningKey() = default;

// Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7", so 32 bytes give 64
// characters.
std::string TestSigningKey::public_key_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : public_key_) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// Ed25519 signs in one shot with no digest, giving a 64-byte signature.
std::string TestSigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  size_t length = signature.size();
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

std::string TestSigningKey::sign_base64(std::string_view message) const { return base64(sign(message)); }

// Each 3-byte group takes 4 characters, plus one for the NUL that EVP_EncodeBlock writes. For 5
// bytes, 4*((5+2)/3)+1 = 9, and the returned 8 trims that NUL.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The output is the ciphertext, the same length as `plain`, followed by the 16-byte tag. The nonce
// length is set before the key and nonce, and AAD is fed only when non-empty.
std::string aes_256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view aad,
                             std::string_view plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, total = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                              static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(ctx, dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1;
  // The final step writes after the bytes of the plaintext update.
  total = n;
  ok = ok && EVP_EncryptFinal_ex(ctx, dst + total, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, dst + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("AES-256-GCM sealing failed");
  return out;
}

std::string make_tar_gz(const std::map<std::string, std::string>& files) {
  // A random suffix from one generator, seeded once, gives each call its own folder.
  static std::mt19937_64 rng{std::random_device{}()};
  fs::path dir = fs::temp_directory_path() / ("pack-fixture-" + std::to_string(rng()));
  fs::path content = dir / "content";
  fs::create_directories(content);
  for (const auto& [name, bytes] : files) {
    fs::path path = content / name;
    fs::create_directories(path.parent_path());
    // A name containing slashes gets its parent folders from the line before.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fs::path archive = dir / "pack.tar.gz";
  // Archiving "." under -C stores entries relative to the content folder.
  auto out = guardian_core::run_command("tar", {"czf", archive.string(), "-C", content.string(), "."});
  if (!out.success()) throw std::runtime_error("tar failed: " + out.stderr_bytes);
  std::string bytes = guardian_core::read_file(archive);
  fs::remove_all(dir);
  return bytes;
}

}  // namespace testing_support
