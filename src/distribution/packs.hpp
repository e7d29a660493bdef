// Optional packs: archives of native modules for the managed runtime. The registry of packs that can be
// installed (`packs-registry.json` in the base folder, or the built-in list), what is installed (one folder per
// pack under `packs`), the `packs` command, and installation: download, decryption, Ed25519 signature and
// SHA-256 checks, all before anything is written, then extraction with the system `tar`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"

namespace brivane {

// The maker's pack server; the built-in registry rows download from below it.
inline constexpr std::string_view kPackServerUrl = "https://packs.brivane.dev";

// Trust anchor for pack signatures (an Ed25519 public key in hex), used unless
// BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX names another.
inline constexpr std::string_view kDefaultPackSigningPublicKeyHex =
    "4df320fdb0758573a62f2730bd2a3b8919488760a5e33da5b81a921aa7ddd220";

struct PackEncryptionInfo {
  std::string algorithm;
  std::string nonce;
  std::optional<std::string> aad;
  std::optional<std::string> key_id;
  std::optional<std::string> key_source;
  std::optional<std::string> ciphertext_sha256;
};

struct PackInfo {
  std::string name;
  std::string version;
  std::string platform;
  double size_mb = 0;
  std::string sha256;  // "" means no digest comparison
  std::string download_url;
  std::string description;
  std::vector<std::string> capabilities;
  bool encrypted = false;
  std::optional<PackEncryptionInfo> encryption;
  std::optional<std::string> build_id;
  std::optional<std::uint64_t> ttl_hours;
  std::optional<std::string> channel;
  std::optional<std::string> signature;
};

// One place a pack key may come from: `label` is an environment variable's name, or "encryption.key_source"
// for a key written into the registry entry. Labels appear in errors and choose the key's decoding; the key
// text never does.
struct PackKeyCandidate {
  std::string label;
  std::string key;
};

// --- Registry and installed state ---

// Parses the text of a `packs-registry.json`: one JSON array of PackInfo objects. Throws the reader's error
// (with line and column) for anything else.
std::vector<PackInfo> parse_pack_registry(std::string_view text);
// The three built-in rows.
std::vector<PackInfo> builtin_pack_registry();
// `packs-registry.json` of the base folder when it exists (never falling back on error), else the built-in rows.
std::vector<PackInfo> load_pack_registry();
// `base_dir()/packs`, created with its parents on every call.
std::filesystem::path packs_dir();
// Names of the directories (not links to them) in packs_dir(), in listing order.
std::vector<std::string> installed_pack_names();

// Throws unless `name` is usable as one folder name below packs_dir(): not empty, not "." or "..", no "/".
void check_pack_name(std::string_view name);

// --- The command ---

// Runs `packs list|install|uninstall|check`; output goes to `out`.
boost::asio::awaitable<void> run_packs_command(PacksAction action);
void print_pack_list(std::ostream& out);
void uninstall_pack(const std::string& name, std::ostream& out);
void check_pack_capabilities(const std::vector<std::string>& capabilities, std::ostream& out);

// --- Installation ---

// Installs the registry entry `name`; success also when something of that name is already installed.
boost::asio::awaitable<void> install_pack(std::string name);
// The plain archive of an encrypted download (AES-256-GCM ciphertext followed by its tag).
std::string decrypt_pack(const PackInfo& entry, std::string body);
// The 32-byte AES key for an encrypted entry, from the first place that has one.
std::string resolve_pack_key(const PackInfo& entry);
// Checks the entry's Ed25519 signature over the plain archive, or allows a legacy unsigned entry (with a
// warning) when nothing about it asks for a signature.
void verify_pack_signature(const PackInfo& entry, std::string_view plain);
// Checks that every entry of an extracted tree stays inside `root`: no link whose target resolves outside,
// no hard link shared with a file outside, nothing but files, folders and links, nothing owned by another user.
// Throws naming the entry.
void check_extracted_tree(const std::filesystem::path& root);

// Takes the set-user-ID, set-group-ID and sticky bits and the group and world write bits off `root` and
// everything below it (links are left alone: their mode means nothing); folders keep owner access.
void restrict_tree_permissions(const std::filesystem::path& root);

// The folder inside packs_dir() that holds installations in progress; not a name a pack can be installed under.
inline constexpr std::string_view kInstallWorkFolder = ".installing";

// How much a pack download may be: twice the entry's `size_mb`, within a floor and a ceiling.
inline constexpr std::uint64_t kMinDownloadLimit = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kMaxDownloadLimit = std::uint64_t{4} << 30;
std::uint64_t pack_download_limit(double size_mb);

// How much a plain archive may unpack to (a gzip bomb must not fill the disk): a multiple of its size, within a
// floor and a ceiling.
inline constexpr double kUnpackRatio = 20;
inline constexpr std::uint64_t kMinUnpackLimit = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxUnpackLimit = std::uint64_t{32} << 30;
std::uint64_t pack_unpack_limit(std::uint64_t archive_bytes);

// Reads a plain archive (gzip-compressed tar) through once, before anything of it is written, and throws naming
// the first entry that is not a file, a folder, a symbolic link or a hard link to an earlier file of the
// archive; that lands outside the folder (absolute, climbing, or written through one of its own links); or when
// the archive unpacks to more than `unpack_limit` bytes or cannot be read.
void check_pack_archive(std::string_view plain, std::uint64_t unpack_limit);

}  // namespace brivane
