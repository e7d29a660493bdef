#include "distribution/packs.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "host/daemon_config.hpp"
#include "guardian_core/util/text.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/json_strict.hpp"
#include "guardian_core/util/run_blocking.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/platform/process.hpp"
#include "distribution/http_fetch.hpp"
#include "guardian_core/util/json_record.hpp"
#include "distribution/pack_crypto.hpp"

namespace brivane {

using guardian_core::RecordReader;

namespace fs = std::filesystem;
using guardian_core::Error;
using guardian_core::with_context;

namespace {

constexpr std::string_view kTarget = "brivane_daemon::packs";
constexpr std::chrono::seconds kDownloadTimeout{600};
constexpr std::string_view kSigningKeyVariable = "BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX";
constexpr std::string_view kKeySourceLabel = "encryption.key_source";

using guardian_core::trim;

// An environment variable's value; one that is unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !guardian_core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

PackEncryptionInfo read_encryption(const RecordReader& r) {
  PackEncryptionInfo e;
  e.algorithm = r.text("algorithm");
  e.nonce = r.text("nonce");
  e.aad = r.optional_text("aad");
  e.key_id = r.optional_text("key_id");
  e.key_source = r.optional_text("key_source");
  e.ciphertext_sha256 = r.optional_text("ciphertext_sha256");
  return e;
}

PackInfo read_pack(const RecordReader& r) {
  PackInfo p;
  p.name = r.text("name");
  p.version = r.text("version");
  p.platform = r.text("platform");
  p.size_mb = r.number("size_mb");
  p.sha256 = r.text("sha256");
  p.download_url = r.text("download_url");
  p.description = r.text("description");
  p.capabilities = r.text_list("capabilities");
  p.encrypted = r.optional_boolean("encrypted", false);
  if (const nlohmann::json* e = r.optional("encryption")) {
    p.encryption = read_encryption(r.nested(*e, "encryption", "struct PackEncryptionInfo"));
  }
  p.build_id = r.optional_text("build_id");
  p.ttl_hours = r.optional_unsigned_integer("ttl_hours");
  p.channel = r.optional_text("channel");
  p.signature = r.optional_text("signature");
  return p;
}

bool is_installed(const std::vector<std::string>& installed, const std::string& name) {
  return std::find(installed.begin(), installed.end(), name) != installed.end();
}

// Width in characters (code points), as a terminal column count for the names that appear here.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("Cannot examine", path, ec);
  return fs::exists(status);
}

// Removes a failed installation's leftovers, also when the archive left folders without write permission.
void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    ::chmod(path.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
  }
  fs::remove_all(path, ec);
}

// Archive member names as `tar` lists them must stay below the folder they are unpacked into.
void check_listing(std::string_view listing) {
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view name = listing.substr(start, end - start);
    start = end + 1;
    if (name.starts_with('/')) throw Error(fmt::format("archive entry '{}' has an absolute path", name));
    for (size_t pos = 0; pos <= name.size();) {
      size_t slash = name.find('/', pos);
      if (slash == std::string_view::npos) slash = name.size();
      if (name.substr(pos, slash - pos) == "..") throw Error(fmt::format("archive entry '{}' leaves its folder", name));
      pos = slash + 1;
    }
  }
}

fs::path make_staging_dir(const fs::path& packs) {
  std::string pattern = (packs / ".installing-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) guardian_core::throw_os_error();
  return pattern;
}

// Unpacks the verified plain archive into `<packs>/<name>`: the archive is written to `<name>.tar.gz`, its
// listing checked, and it is unpacked into a private folder that only becomes the pack folder once its tree has
// been checked, so a failure at any point leaves neither the archive nor a pack folder behind.
void unpack(const fs::path& packs, const std::string& name, std::string_view plain) {
  fs::path archive = packs / (name + ".tar.gz");
  fs::path target = packs / name;
  fs::path staging;
  try {
    staging = make_staging_dir(packs);
    guardian_core::write_file_atomic(archive, plain, 0600);
    guardian_core::ProcessOutput listing = guardian_core::run_command("tar", {"tzf", archive.string()});
    bool extracted = false;
    if (listing.success()) {
      with_context("Failed to extract pack", [&] { check_listing(listing.stdout_bytes); });
      extracted = guardian_core::run_command("tar", {"xzf", archive.string(), "-C", staging.string()}).success();
    }
    std::error_code ignored;
    fs::remove(archive, ignored);
    if (!extracted) throw Error("Failed to extract pack");
    with_context("Failed to extract pack", [&] { check_extracted_tree(staging); });
    fs::rename(staging, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove(archive, ignored);
    if (!staging.empty()) remove_tree_quietly(staging);
    throw;
  }
}

}  // namespace

// --- Registry and installed state ---

namespace {

// "/N" (a `PackInfo`) and "/N/encryption" (its `PackEncryptionInfo`): the registry's records.
bool is_pack_record_pointer(std::string_view pointer) {
  if (!pointer.starts_with('/')) return false;
  pointer.remove_prefix(1);
  size_t digits = 0;
  while (digits < pointer.size() && pointer[digits] >= '0' && pointer[digits] <= '9') ++digits;
  if (digits == 0) return false;
  pointer.remove_prefix(digits);
  return pointer.empty() || pointer == "/encryption";
}

}  // namespace

std::vector<PackInfo> parse_pack_registry(std::string_view text) {
  guardian_core::StrictJson doc = guardian_core::parse_json_strict(text, is_pack_record_pointer);
  if (!doc.value.is_array()) {
    throw Error(fmt::format("invalid type: {}, expected a sequence{}", guardian_core::describe_json_value(doc.value),
                            doc.where("")));
  }
  std::vector<PackInfo> packs;
  packs.reserve(doc.value.size());
  for (size_t i = 0; i < doc.value.size(); ++i) {
    packs.push_back(read_pack(RecordReader(doc.value[i], "struct PackInfo", &doc, fmt::format("/{}", i))));
  }
  return packs;
}

std::vector<PackInfo> builtin_pack_registry() {
  auto row = [](std::string name, std::string version, double size_mb, std::string capability, std::string_view path,
                std::string description) {
    PackInfo p;
    p.name = std::move(name);
    p.version = std::move(version);
    p.platform = "darwin-arm64";
    p.size_mb = size_mb;
    p.download_url = fmt::format("{}{}", kPackServerUrl, path);
    p.description = std::move(description);
    p.capabilities = {std::move(capability)};
    return p;
  };
  return {
      row("node-llama-cpp-arm64", "3.5.0", 670.0, "local_llm", "/packs/node-llama-cpp-3.5.0-darwin-arm64.tar.gz",
          "Local LLM runtime (llama.cpp) for Apple Silicon"),
      row("sharp-arm64", "0.33.0", 12.0, "image_processing", "/packs/sharp-0.33.0-darwin-arm64.tar.gz",
          "Image processing (resize, convert, compress)"),
      row("napi-canvas-arm64", "0.1.0", 25.0, "image_generation", "/packs/napi-canvas-0.1.0-darwin-arm64.tar.gz",
          "Canvas rendering for image generation"),
  };
}

std::vector<PackInfo> load_pack_registry() {
  fs::path path = base_dir() / "packs-registry.json";
  if (!exists_no_follow(path)) return builtin_pack_registry();
  return parse_pack_registry(guardian_core::read_file(path));
}

fs::path packs_dir() {
  fs::path dir = base_dir() / "packs";
  guardian_core::create_dirs(dir);
  return dir;
}

std::vector<std::string> installed_pack_names() {
  fs::path dir = packs_dir();
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.symlink_status().type() == fs::file_type::directory) {
      names.push_back(guardian_core::utf8_lossy(entry.path().filename().native()));
    }
  }
  return names;
}

void check_pack_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw Error(fmt::format("Invalid pack name '{}': a pack name must be a single folder name", name));
  }
}

// --- The command ---

void print_pack_list(std::ostream& out) {
  std::vector<PackInfo> registry = load_pack_registry();
  std::vector<std::string> installed = installed_pack_names();
  std::string text = "Optional Packs\n";
  for (int i = 0; i < 14; ++i) text += "─";
  text += "\n";
  for (const PackInfo& p : registry) {
    size_t width = char_count(p.name);
    std::string padding(width < 30 ? 30 - width : 0, ' ');
    text += fmt::format("  {} {}{} {:.0f}MB  {}\n", is_installed(installed, p.name) ? "✅" : "○ ", p.name, padding,
                        p.size_mb, p.description);
  }
  out << text << std::flush;
}

void uninstall_pack(const std::string& name, std::ostream& out) {
  check_pack_name(name);
  fs::path target = packs_dir() / name;
  if (exists_no_follow(target)) {
    fs::remove_all(target);
    LOG_INFO(kTarget, "Pack uninstalled", {"name", name});
  } else {
    LOG_WARN(kTarget, "Pack not installed", {"name", name});
  }
  out << fmt::format("✅ Pack '{}' uninstalled\n", name) << std::flush;
}

void check_pack_capabilities(const std::vector<std::string>& capabilities, std::ostream& out) {
  std::vector<PackInfo> registry = load_pack_registry();
  std::vector<std::string> installed = installed_pack_names();
  std::string text;
  for (const std::string& capability : capabilities) {
    for (const PackInfo& p : registry) {
      if (std::find(p.capabilities.begin(), p.capabilities.end(), capability) == p.capabilities.end()) continue;
      bool have = is_installed(installed, p.name);
      text += fmt::format("  {} {} → {} ({})\n", have ? "✅" : "❌", capability, p.name,
                          have ? "installed" : "not installed");
    }
  }
  out << text << std::flush;
}

boost::asio::awaitable<void> run_packs_command(PacksAction action) {
  if (auto* install = std::get_if<cmd::PacksInstall>(&action)) {
    std::cout << fmt::format("📦 Installing pack: {}...\n", install->name) << std::flush;
    co_await install_pack(install->name);
    std::cout << fmt::format("✅ Pack '{}' installed\n", install->name) << std::flush;
  } else if (auto* uninstall = std::get_if<cmd::PacksUninstall>(&action)) {
    uninstall_pack(uninstall->name, std::cout);
  } else if (auto* check = std::get_if<cmd::PacksCheck>(&action)) {
    check_pack_capabilities(check->capabilities, std::cout);
  } else {
    print_pack_list(std::cout);
  }
}

// --- Installation ---

boost::asio::awaitable<void> install_pack(std::string name) {
  check_pack_name(name);
  std::vector<PackInfo> registry = load_pack_registry();
  auto found = std::find_if(registry.begin(), registry.end(), [&](const PackInfo& p) { return p.name == name; });
  if (found == registry.end()) throw Error(fmt::format("Pack '{}' not found in registry", name));
  const PackInfo entry = *found;

  fs::path packs = packs_dir();
  if (exists_no_follow(packs / name)) {
    LOG_INFO(kTarget, "Pack already installed", {"name", name});
    co_return;
  }

  LOG_INFO(kTarget, "Downloading pack", {"name", name}, {"url", entry.download_url}, {"size_mb", entry.size_mb});
  HttpResponse response;
  try {
    response = co_await http_get(entry.download_url, kDownloadTimeout);
  } catch (const HttpFetchError& e) {
    if (e.stage() != HttpFetchError::Stage::Transfer) throw;
    guardian_core::rethrow_with_context("Failed to download pack");
  }
  if (!response.is_success()) throw Error(fmt::format("Download failed: HTTP {}", http_status_text(response.status)));
  if (response.body_error) throw Error(*response.body_error);

  std::string plain = entry.encrypted ? decrypt_pack(entry, std::move(response.body)) : std::move(response.body);
  verify_pack_signature(entry, plain);
  if (!entry.sha256.empty()) verify_sha256_hex(entry.sha256, plain, name);

  // `tar` runs for as long as the archive takes; the I/O threads stay free meanwhile.
  co_await guardian_core::run_blocking([&] { unpack(packs, name, plain); });
  LOG_INFO(kTarget, "Pack installed successfully", {"name", name});
}

std::string decrypt_pack(const PackInfo& entry, std::string body) {
  if (!entry.encryption) throw Error(fmt::format("Encrypted pack '{}' is missing encryption metadata", entry.name));
  const PackEncryptionInfo& info = *entry.encryption;
  if (info.ciphertext_sha256) verify_sha256_hex(*info.ciphertext_sha256, body, "ciphertext for " + entry.name);

  bool aes_gcm = info.algorithm.size() == 11 &&
                 std::equal(info.algorithm.begin(), info.algorithm.end(), "aes-256-gcm",
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  if (!aes_gcm) throw Error(fmt::format("Unsupported encryption algorithm for {}: {}", entry.name, info.algorithm));

  std::string key = resolve_pack_key(entry);
  std::string nonce = with_context("Invalid pack encryption nonce", [&] { return decode_base64(info.nonce); });
  if (nonce.size() != 12) {
    throw Error(fmt::format("Invalid pack encryption nonce length for {}: expected 12 bytes, got {}", entry.name,
                            nonce.size()));
  }
  std::optional<std::string> plain = with_context("Failed to initialize pack cipher", [&] {
    return aes_256_gcm_open(key, nonce, info.aad.value_or(""), body);
  });
  if (!plain) throw Error(fmt::format("Failed to decrypt encrypted pack '{}'", entry.name));
  return std::move(*plain);
}

std::string resolve_pack_key(const PackInfo& entry) {
  std::vector<PackKeyCandidate> candidates;
  const PackEncryptionInfo* info = entry.encryption ? &*entry.encryption : nullptr;
  if (info != nullptr && info->key_source) {
    std::string_view source = trim(*info->key_source);
    if (source.starts_with("env:")) {
      std::string variable(trim(source.substr(4)));
      if (auto value = env_text(variable)) candidates.push_back({variable, *value});
    } else if (!source.empty()) {
      candidates.push_back({std::string(kKeySourceLabel), std::string(source)});
    }
  }
  for (const char* variable :
       {"BRIVANE_PACK_ENCRYPTION_KEY_B64", "BRIVANE_PACK_ENCRYPTION_KEY_HEX", "BRIVANE_PACK_ENCRYPTION_KEY"}) {
    if (auto value = env_text(variable)) candidates.push_back({variable, *value});
  }
  if (candidates.empty()) {
    std::string key_id;
    if (info != nullptr && info->key_id && !trim(*info->key_id).empty()) key_id = fmt::format(" (key_id={})", *info->key_id);
    throw Error(fmt::format(
        "Encrypted pack '{}' requires an AES-256-GCM key{}. Set BRIVANE_PACK_ENCRYPTION_KEY_B64, "
        "BRIVANE_PACK_ENCRYPTION_KEY_HEX, BRIVANE_PACK_ENCRYPTION_KEY, or the env var declared in "
        "encryption.key_source",
        entry.name, key_id));
  }

  // Only the first place that has a key counts: a bad key there is an error, not a reason to look further.
  const PackKeyCandidate& chosen = candidates.front();
  return with_context(fmt::format("Invalid pack encryption key for '{}' from {}", entry.name, chosen.label), [&] {
    std::string_view text = trim(chosen.key);
    if (text.empty()) throw Error(fmt::format("{} is empty", chosen.label));
    std::string bytes;
    bool all_hex = text.size() == 64 &&
                   std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (chosen.label.ends_with("_HEX")) {
      bytes = decode_hex_key(text);
    } else if (chosen.label.ends_with("_B64")) {
      bytes = with_context("Invalid base64-encoded key", [&] { return decode_base64(text); });
    } else if (all_hex) {
      bytes = decode_hex_key(text);
    } else {
      try {
        bytes = decode_base64(text);
      } catch (const Error&) {
        bytes.clear();
      }
      if (bytes.size() != 32) bytes = std::string(text);
    }
    return check_aes_key_length(std::move(bytes), chosen.label);
  });
}

void verify_pack_signature(const PackInfo& entry, std::string_view plain) {
  std::string_view signature = entry.signature ? trim(*entry.signature) : std::string_view();
  if (signature.empty()) {
    if (!entry.encrypted && !entry.build_id && !entry.ttl_hours && !entry.channel) {
      LOG_WARN(kTarget, "Pack signature missing; allowing legacy unsigned pack", {"name", entry.name});
      return;
    }
    throw Error(fmt::format("Pack '{}' requires an Ed25519 signature but registry metadata is missing 'signature'",
                            entry.name));
  }
  std::string signature_bytes = with_context("Invalid base64 pack signature", [&] { return decode_base64(signature); });
  if (signature_bytes.size() != 64) throw Error("Invalid pack signature bytes");

  std::optional<std::string> configured = env_text(std::string(kSigningKeyVariable));
  std::string_view key_text = configured && !trim(*configured).empty() ? trim(*configured)
                                                                       : std::string_view(kDefaultPackSigningPublicKeyHex);
  std::string key = decode_hex_key(key_text);
  if (key.size() != 32) throw Error("Pack public key must be 32 bytes");
  if (!is_valid_ed25519_public_key(key)) throw Error("Invalid Ed25519 pack public key");
  with_context(fmt::format("Ed25519 pack signature verify failed for {}", entry.name),
               [&] { ed25519_verify(key, plain, signature_bytes); });
}

void check_extracted_tree(const fs::path& root) {
  const fs::path real_root = fs::canonical(root);
  auto inside = [&](const fs::path& p) {
    fs::path rel = p.lexically_relative(real_root);
    return !rel.empty() && *rel.begin() != "..";
  };
  struct Links {
    fs::path first;
    nlink_t total = 0;
    nlink_t seen = 0;
  };
  std::map<std::pair<dev_t, ino_t>, Links> shared;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    fs::path shown = path.lexically_relative(root);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      with_context(fmt::format("Cannot examine '{}'", shown.string()), [] { guardian_core::throw_os_error(); });
    }
    if (S_ISLNK(st.st_mode)) {
      // The link's own target, resolved through the links that exist: weakly_canonical(path) would stop at a
      // dangling link and call it inside.
      fs::path resolved = fs::weakly_canonical(path.parent_path() / fs::read_symlink(path));
      if (!inside(resolved)) throw Error(fmt::format("archive entry '{}' links outside the pack folder", shown.string()));
    } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      Links& links = shared[{st.st_dev, st.st_ino}];
      if (links.seen++ == 0) links.first = shown;
      links.total = st.st_nlink;
    }
  }
  for (const auto& [inode, links] : shared) {
    if (links.seen < links.total) {
      throw Error(fmt::format("archive entry '{}' shares its data with a file outside the pack folder",
                              links.first.string()));
    }
  }
}

}  // namespace brivane
