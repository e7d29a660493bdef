// The operator device identity the guardian signs in with: an Ed25519 key pair from a 32-byte seed kept in
// `<base_dir>/device_key` (raw bytes, mode 0600), and the device id, the lower-case hex SHA-256 of the public
// key. The seed never leaves this module; copies of it are wiped once the key is made.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace guardian_core::adapter {

inline constexpr size_t kSeedSize = 32;

class DeviceIdentity {
 public:
  // Derives the key pair from `seed`. Throws Error when OpenSSL cannot make the key.
  static DeviceIdentity from_seed(std::span<const std::uint8_t, kSeedSize> seed);

  const std::string& device_id() const noexcept { return device_id_; }
  const std::array<std::uint8_t, 32>& public_key() const noexcept { return public_key_; }
  // The Ed25519 signature (RFC 8032, no pre-hashing) of `message`. Throws Error when OpenSSL fails.
  std::array<std::uint8_t, 64> sign(std::string_view message) const;

 private:
  struct KeyFree {
    void operator()(evp_pkey_st* key) const noexcept;
  };
  DeviceIdentity() = default;

  std::shared_ptr<evp_pkey_st> key_;
  std::array<std::uint8_t, 32> public_key_{};
  std::string device_id_;
};

// Reads the seed from `<base_dir>/device_key` (a symbolic link there is followed) or, when the file is missing,
// unreadable, not a regular file or not exactly 32 bytes, makes a new one from the secure random source and
// writes it (a new file of mode 0600 renamed into place, so an old file's mode does not carry over, and a link
// there is replaced, never written through). An existing key at the name itself that others may read is
// narrowed to 0600 with a warning; one reached through a link is used as it is, with a warning naming its mode
// when that lets others at it. A failed write is only logged: the key then serves this run alone. Throws Error
// only when the random source fails.
DeviceIdentity load_device_identity(const std::filesystem::path& base_dir);

// RFC 4648 base64url without padding.
std::string base64url(std::span<const std::uint8_t> bytes);
// Lower-case hex of the SHA-256 digest of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace guardian_core::adapter
