#include "adapter/device_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/unique_fd.hpp"

namespace guardian_core::adapter {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeviceIdentityTarget = "guardian_core::adapter::ws_client";

// Clears a seed copy however the scope is left.
struct SeedBuffer {
  std::array<std::uint8_t, kSeedSize> bytes{};
  ~SeedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

enum class ReadOutcome { Loaded, Unusable };

// Whether `opened` (the file open at `path`) is the file the name itself holds, not one reached through a
// symbolic link at it (or put there since the open).
bool named_directly(const fs::path& path, const struct stat& opened) {
  struct stat own {};
  return ::lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode) && own.st_dev == opened.st_dev &&
         own.st_ino == opened.st_ino;
}

// Reads exactly kSeedSize bytes into `seed` from a regular file. A symbolic link there is followed (a key kept
// elsewhere and linked in is still our key), and the file it leads to is used as it is, never changed: a mode
// that lets others at it is only reported. A file at the name itself that others may read is narrowed to 0600
// (on the open descriptor) and reported.
ReadOutcome read_seed(const fs::path& path, SeedBuffer& seed) {
  struct stat info {};
  std::string bytes;
  try {
    UniqueFd fd = open_regular_file(path, &info);
    // Bounded by a seed's size: a longer file is refused without being read further.
    bytes = read_bounded(fd.get(), kSeedSize);
    bool exact = bytes.size() == kSeedSize;
    if (exact) std::copy_n(bytes.begin(), kSeedSize, seed.bytes.begin());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!exact) return ReadOutcome::Unusable;
    if ((info.st_mode & 077) == 0) return ReadOutcome::Loaded;
    if (!named_directly(path, info)) {
      LOG_WARN(kDeviceIdentityTarget, "Device key behind a link is open to others; left as it is", {"path", path},
               {"mode", fmt::format("{:04o}", info.st_mode & 07777)});
    } else if (::fchmod(fd.get(), 0600) == 0) {
      LOG_WARN(kDeviceIdentityTarget, "Device key was readable by others; permissions set to 0600", {"path", path});
    } else {
      LOG_WARN(kDeviceIdentityTarget, "Device key is readable by others and its permissions could not be narrowed",
               {"path", path}, {"error", os_error(errno).what()});
    }
    return ReadOutcome::Loaded;
  } catch (const std::exception&) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ReadOutcome::Unusable;
  }
}

}  // namespace

void DeviceIdentity::KeyFree::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

DeviceIdentity DeviceIdentity::from_seed(std::span<const std::uint8_t, kSeedSize> seed) {
  DeviceIdentity identity;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) throw Error("Failed to make the device signing key");
  identity.key_ = std::shared_ptr<evp_pkey_st>(key, KeyFree{});
  size_t length = identity.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key, identity.public_key_.data(), &length) != 1 || length != 32) {
    throw Error("Failed to read the device public key");
  }
  identity.device_id_ = sha256_hex(identity.public_key_);
  return identity;
}

std::array<std::uint8_t, 64> DeviceIdentity::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> signature{};
  size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != signature.size()) {
    throw Error("Failed to sign the device auth payload");
  }
  return signature;
}

DeviceIdentity load_device_identity(const fs::path& base_dir) {
  fs::path path = base_dir / "device_key";
  SeedBuffer seed;
  if (read_seed(path, seed) == ReadOutcome::Loaded) {
    LOG_INFO(kDeviceIdentityTarget, "Loaded device key", {"path", path});
  } else {
    if (RAND_priv_bytes(seed.bytes.data(), static_cast<int>(seed.bytes.size())) != 1) {
      throw Error("Secure random source failed while generating the device key");
    }
    try {
      write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(seed.bytes.data()), seed.bytes.size()),
                        0600);
      LOG_INFO(kDeviceIdentityTarget, "Generated new device key", {"path", path});
    } catch (const std::exception& e) {
      LOG_WARN(kDeviceIdentityTarget, "Failed to persist device key", {"error", error_text(e)});
    }
  }
  DeviceIdentity identity = DeviceIdentity::from_seed(seed.bytes);
  LOG_INFO(kDeviceIdentityTarget, "Operator device identity ready", {"device_id", identity.device_id()});
  return identity;
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  // OpenSSL writes standard base64 with padding; the URL-safe form swaps two letters and drops the padding.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 failed");
  }
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace guardian_core::adapter
