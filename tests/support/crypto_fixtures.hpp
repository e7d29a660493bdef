// Test-only signing and sealing on OpenSSL: a fresh Ed25519 key per test (no private key is ever stored),
// AES-256-GCM sealing, base64, and tar.gz archives built with the system tar.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace testing_support {

class TestSigningKey {
 public:
  TestSigningKey();
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  // The 32-byte public key, raw and as lower-case hex.
  const std::string& public_key() const { return public_key_; }
  std::string public_key_hex() const;
  // The 64-byte Ed25519 signature of `message`, raw and as standard base64.
  std::string sign(std::string_view message) const;
  std::string sign_base64(std::string_view message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string public_key_;
};

std::string base64(std::string_view bytes);
// Ciphertext followed by the 16-byte tag.
std::string aes_256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view aad,
                             std::string_view plain);
// A gzip-compressed tar of the given files (relative path → content), built with the system tar.
std::string make_tar_gz(const std::map<std::string, std::string>& files);

}  // namespace testing_support
