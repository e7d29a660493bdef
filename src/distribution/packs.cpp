/*
 * Installs, lists, removes and checks optional packs, each kept as a folder under packs_dir(),
 * with their records read from packs-registry.json under base_dir() or, when that file is absent,
 * from a built-in list. install_pack looks up the record, returns early when the folder exists,
 * then takes a cross-process flock on the pack and checks again, clears what interrupted runs
 * left, and downloads with a size bound. It then decrypts when the pack is marked encrypted,
 * verifies the Ed25519 signature and the SHA-256 of the plain archive, and hands it to unpack on a
 * blocking thread. unpack checks the archive in memory with libarchive, unpacks it with `tar` in a
 * private staging folder, checks the landed tree again, narrows its permissions and renames it
 * into place. The lock must be held from the second existence check until the rename, since
 * stale-staging removal and unpacking both assume no other installation of the same pack is
 * running.
 */
#include "distribution/packs.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <system_error>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

namespace asio = boost::asio;
using guardian_core::RecordReader;
namespace fs = std::filesystem;
using guardian_core::Error;
using guardian_core::with_context;

namespace {

constexpr std::string_view kPacksTarget = "brivane_daemon::packs";
// Passed to http_get as the limit for the whole pack download.
constexpr std::chrono::seconds kDownloadTimeout{600};
// When set and not blank, its hex value replaces kDefaultPackSigningPublicKeyHex as the Ed25519
// key in verify_pack_signature.
constexpr std::string_view kSigningKeyVariable = "BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX";
// Label of a key written literally in key_source; it ends in neither "_HEX" nor "_B64", so
// resolve_pack_key guesses its encoding.
constexpr std::string_view kKeySourceLabel = "encryption.key_source";
// Wait between non-blocking flock attempts, so a waiting coroutine yields its executor instead of
// blocking a thread.
constexpr std::chrono::milliseconds kLockPoll{200};

using guardian_core::trim_unicode_space;

// An environment variable's value; one that is unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Rejecting invalid UTF-8 here means keys and variable names built from the value are valid text
  // in messages and logs.
  if (value == nullptr || !guardian_core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// algorithm and nonce are read with text and the rest with optional_text; decrypt_pack and
// resolve_pack_key test the optional ones before use.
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
  // The encryption object is read only when the record has one; nested gives its fields the
  // "/N/encryption" location that is_pack_record_pointer accepts.
  if (const nlohmann::json* e = r.optional("encryption")) {
    p.encryption = read_encryption(r.nested(*e, "encryption", "struct PackEncryptionInfo"));
  }
  // Any of build_id, ttl_hours or channel being present makes verify_pack_signature insist on a
  // signature.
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
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "café" is 5 bytes but 4
  // characters and "✅" is 3 bytes but 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link at `path` counts as existing even when its
  // target is missing; a missing entry gives false and any other error throws.
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("Cannot examine", path, ec);
  return fs::exists(status);
}

// Removes a failed installation's leftovers, also when the archive left folders without write permission.
void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  // Every error here is ignored: this runs on failure paths and must not throw over the original
  // error.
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

// --- Bounds ---

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

std::uint64_t clamp_bound(double wanted, std::uint64_t floor, std::uint64_t ceiling) {
  // The negated comparison also catches NaN, for which every comparison is false, and sends it to
  // the floor; values in range are truncated, e.g. 2.9 gives 2 when the floor is 1.
  if (!(wanted > static_cast<double>(floor))) return floor;  // also NaN
  if (wanted >= static_cast<double>(ceiling)) return ceiling;
  return static_cast<std::uint64_t>(wanted);
}

// --- The private installation folder ---

// `<packs>/.installing` holds, per pack being installed, its lock file `<name>.lock` and its staging folders
// `<name>.XXXXXX` (the archive and the tree it unpacks to). It is private (0700) and removed when empty, so that
// after an installation the packs folder holds nothing but packs.
fs::path work_dir(const fs::path& packs) { return packs / std::string(kInstallWorkFolder); }

void make_private_dir(const fs::path& dir) {
  // umask may narrow the 0700; an existing folder keeps whatever mode it already has.
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  int err = errno;
  struct stat st {};
  // EEXIST is accepted only for a real folder: lstat does not follow links, so a link or file in
  // that place makes the call throw.
  if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  with_context(fmt::format("Cannot create the folder {}", dir.string()), [&] {
    if (err == EEXIST) throw Error("something that is not a folder is in the way");
    guardian_core::throw_os_error(err);
  });
}

// Serialises the installations of one pack across processes: an flock on `<work>/<name>.lock`. The holder
// removes the file before it lets go, so a waiter that then finds itself holding a removed file takes the
// current one instead; the lock never outlives an installation on disk.
class PackInstallLock {
 public:
  // Owns the descriptor whose flock is the lock and the lock file's path, which the destructor
  // unlinks.
  PackInstallLock(fs::path path, guardian_core::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  PackInstallLock(PackInstallLock&& other) noexcept = default;
  PackInstallLock& operator=(PackInstallLock&&) = delete;
  PackInstallLock(const PackInstallLock&) = delete;
  PackInstallLock& operator=(const PackInstallLock&) = delete;
  // Order matters: the file is unlinked while still locked, then closed, so a waiter that wins the
  // flock on the old inode sees it no longer matches the path and retries; rmdir then fails
  // harmlessly while staging folders or other locks remain.
  ~PackInstallLock() {
    // With no descriptor there is nothing locked, and the file must not be removed from under
    // whoever holds it.
    if (!fd_) return;
    ::unlink(path_.c_str());
    fd_.reset();
    ::rmdir(path_.parent_path().c_str());  // only when no other installation uses it
  }

 private:
  fs::path path_;
  guardian_core::UniqueFd fd_;
};

// Loops until it holds an exclusive flock on the file that is at `path` right now; a lock on a
// file the previous holder already unlinked is let go (fd closes at the end of the pass) and the
// whole attempt repeats.
asio::awaitable<PackInstallLock> lock_pack_install(const fs::path& work, const std::string& name) {
  const fs::path path = work / (name + ".lock");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool announced = false;
  for (;;) {
    // Recreated on every pass because a releasing holder may have removed the folder since the
    // last one.
    make_private_dir(work);
    // O_NOFOLLOW makes open fail when a link stands where the lock file belongs, and O_CREAT makes
    // the first installer create it.
    guardian_core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      // ENOENT here means the folder was removed between make_private_dir and open, so the next
      // pass recreates it.
      if (errno == ENOENT) continue;  // the folder went away with the last installation that used it
      with_context(fmt::format("Cannot open the installation lock {}", path.string()),
                   [] { guardian_core::throw_os_error(); });
    }
    // Non-blocking attempts polled with the timer keep the coroutine from blocking its thread;
    // EINTR retries at once and any error other than EWOULDBLOCK throws.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        with_context(fmt::format("Cannot lock {}", path.string()), [] { guardian_core::throw_os_error(); });
      }
      // Logged once per call, however long the wait.
      if (!announced) {
        LOG_INFO(kPacksTarget, "Pack is being installed by another process; waiting for it", {"name", name});
        announced = true;
      }
      timer.expires_after(kLockPoll);
      co_await timer.async_wait(asio::use_awaitable);
    }
    struct stat held {}, current {};
    // Same device and inode means the locked descriptor still is the file at `path`; otherwise the
    // holder unlinked it (and perhaps a new one was created) and this lock guards nothing.
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
        held.st_ino == current.st_ino) {
      co_return PackInstallLock(path, std::move(fd));
    }
  }
}

// Staging folders of `name` are `<name>.` and six letters or digits (mkdtemp's suffix, which has no dot, so no
// lock file and no other pack's staging folder matches).
bool is_staging_of(const std::string& entry, const std::string& name) {
  // For name "sharp-arm64" (11 characters) a staging folder is 18 characters, e.g.
  // "sharp-arm64.a1B2c3"; "sharp-arm64.lock" has 16 and fails the length test, and a dot in the
  // last six fails isalnum.
  if (entry.size() != name.size() + 7 || !entry.starts_with(name) || entry[name.size()] != '.') return false;
  return std::all_of(entry.end() - 6, entry.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Removes what an installation of `name` that was stopped (killed, interrupted, the machine off) left behind.
// REQUIRES: the pack's install lock is held, so no running installation owns these folders.
void remove_stale_staging(const fs::path& work, const std::string& name) {
  std::error_code ec;
  // An error while listing ends the loop quietly; leftovers that stay behind are looked for again
  // by the next installation of the pack.
  for (auto it = fs::directory_iterator(work, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_staging_of(it->path().filename().string(), name)) {
      LOG_INFO(kPacksTarget, "Removing what an interrupted installation left", {"name", name},
               {"path", it->path().string()});
      remove_tree_quietly(it->path());
    }
  }
}

fs::path make_staging_dir(const fs::path& work, const std::string& name) {
  std::string pattern = (work / (name + ".XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700, so `pattern` ends
  // up holding the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    with_context(fmt::format("Cannot create a staging folder in {}", work.string()),
                 [] { guardian_core::throw_os_error(); });
  }
  return pattern;
}

// --- Archive checks ---

// A member name as it lands below the folder it is unpacked into: "./a//b/" is "a/b", and "." is "" (the
// folder itself). Refuses names that are absolute or climb out.
std::string member_path(std::string_view name) {
  // A leading slash is refused before splitting, since the split below would otherwise drop it and
  // treat the name as relative.
  if (name.starts_with('/')) throw Error(fmt::format("archive entry '{}' has an absolute path", name));
  std::string out;
  // Running to pos == size lets the last part, even an empty one after a trailing slash, be seen;
  // "./a//b/" splits into ".", "a", "", "b", "" and yields "a/b".
  for (size_t pos = 0; pos <= name.size();) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    // Any ".." is refused, even one that would stay inside such as "a/../a".
    if (part == "..") throw Error(fmt::format("archive entry '{}' leaves its folder", name));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

const char* special_kind(mode_t type) {
  switch (type) {
    case AE_IFIFO: return "a FIFO";
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFSOCK: return "a socket";
    default: return "of an unknown kind";
  }
}

struct ArchiveDeleter {
  // Frees the libarchive reader on every exit from check_pack_archive, including throws.
  void operator()(struct archive* a) const noexcept { archive_read_free(a); }
};

}  // namespace

// Reads the gzip-compressed tar in memory without writing anything, refusing special files,
// absolute or climbing names, writes through an earlier link, hard links to anything but an
// earlier regular file, and contents larger than unpack_limit.
void check_pack_archive(std::string_view plain, std::uint64_t unpack_limit) {
  std::unique_ptr<struct archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) throw std::bad_alloc();
  struct archive* a = reader.get();
  auto unreadable = [&] {
    const char* why = archive_error_string(a);
    return Error(fmt::format("the pack is not a readable gzip-compressed tar archive: {}",
                             why != nullptr ? why : "unknown error"));
  };
  auto check_size = [&] {
    // archive_filter_bytes(a, 0) is the number of decompressed bytes read so far; checking it
    // after every header and data block stops an archive that expands hugely partway instead of
    // after reading it all.
    if (static_cast<std::uint64_t>(archive_filter_bytes(a, 0)) > unpack_limit) {
      throw Error(fmt::format("the archive unpacks to more than {} bytes", unpack_limit));
    }
  };
  if (archive_read_support_filter_gzip(a) != ARCHIVE_OK || archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_open_memory(a, plain.data(), plain.size()) != ARCHIVE_OK) {
    throw unreadable();
  }
  std::set<std::string> files;  // regular files so far: what a hard link may name
  std::set<std::string> links;  // symbolic links so far: nothing may be written through them
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings are let through; only results below ARCHIVE_WARN (failed or fatal) end the check.
    if (r < ARCHIVE_WARN) throw unreadable();
    check_size();
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) throw Error("archive entry without a readable name");
    std::string_view shown = raw;
    std::string path = member_path(shown);
    // Each proper prefix of the path is tested, so "lib/x" is refused when an earlier entry made
    // "lib" a symbolic link.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (links.contains(path.substr(0, slash))) {
        throw Error(fmt::format("archive entry '{}' is written through the link '{}'", shown, path.substr(0, slash)));
      }
    }
    if (const char* target = archive_entry_hardlink(entry)) {
      std::string inside;
      try {
        // A name that is absolute or climbs out becomes "" and is then reported as not naming a
        // file of the pack; "" itself (the folder) is also refused.
        inside = member_path(target);
      } catch (const Error&) {
        inside.clear();
      }
      if (inside.empty() || !files.contains(inside)) {
        throw Error(fmt::format("archive entry '{}' is a hard link to '{}', which is not a file of the pack", shown,
                                target));
      }
      // The hard link now names a file, so later hard links may point at it, and an earlier link
      // of the same name is replaced.
      files.insert(path);
      links.erase(path);
    } else {
      // A later entry with an earlier entry's path replaces its kind in the sets, following how
      // tar overwrites on extraction.
      mode_t type = archive_entry_filetype(entry);
      if (type == AE_IFREG) {
        files.insert(path);
        links.erase(path);
      } else if (type == AE_IFLNK) {
        files.erase(path);
        links.insert(path);
      } else if (type == AE_IFDIR) {
        files.erase(path);
        links.erase(path);
      } else {
        throw Error(fmt::format("archive entry '{}' is {}: a pack holds only files, folders and links", shown,
                                special_kind(type)));
      }
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) check_size();
    if (r != ARCHIVE_EOF) throw unreadable();
  }
  // Covers bytes decompressed after the last data block up to the end of the archive.
  check_size();
}

std::uint64_t pack_download_limit(double size_mb) {
  // Twice the advertised size: size_mb 12 gives 2 × 12 × 1048576 = 25165824 bytes, then held
  // between kMinDownloadLimit and kMaxDownloadLimit.
  return clamp_bound(2.0 * size_mb * static_cast<double>(kMiB), kMinDownloadLimit, kMaxDownloadLimit);
}

std::uint64_t pack_unpack_limit(std::uint64_t archive_bytes) {
  // The plain archive's size times kUnpackRatio, held between kMinUnpackLimit and kMaxUnpackLimit.
  return clamp_bound(static_cast<double>(archive_bytes) * kUnpackRatio, kMinUnpackLimit, kMaxUnpackLimit);
}

void restrict_tree_permissions(const fs::path& root) {
  auto restrict = [](const fs::path& path) {
    struct stat st {};
    // Links are skipped because chmod follows them and would change their target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;  // a link's own mode means nothing
    mode_t mode = st.st_mode & 0755;  // no set-user-ID, set-group-ID or sticky bit; nobody else may write
    // Folders get owner rwx so the tree can still be listed and removed; e.g. a 06777 file becomes
    // 0755 and a 0444 folder becomes 0744.
    if (S_ISDIR(st.st_mode)) mode |= 0700;
    if (::chmod(path.c_str(), mode) != 0) {
      with_context(fmt::format("Cannot set the permissions of {}", path.string()),
                   [] { guardian_core::throw_os_error(); });
    }
  };
  restrict(root);
  // Unlike remove_tree_quietly, iteration errors throw here, failing the unpack.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    restrict(it->path());
  }
}

namespace {

// The first lines of what `tar` said, to show why it failed.
std::string tar_complaint(const guardian_core::ProcessOutput& output) {
  std::string_view text = output.stderr_bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Cut to 600 bytes before utf8_lossy turns it into text for the message.
  if (text.size() > 600) text = text.substr(0, 600);
  std::string said = guardian_core::utf8_lossy(text);
  return said.empty() ? fmt::format("tar ended with {}", output.status.to_string())
                      : fmt::format("tar ended with {}: {}", output.status.to_string(), said);
}

// Unpacks the verified plain archive into `<packs>/<name>`. The archive is checked first (kinds of entries,
// where they land, what it unpacks to), then written into a private staging folder and unpacked there by
// `tar` without owners or permissions from the archive; the tree is checked again as it landed and its
// permissions made safe, and only then does it become the pack folder. A failure at any point leaves neither the
// archive nor a pack folder nor the staging folder behind.
// REQUIRES: the pack's install lock is held.
void unpack(const fs::path& packs, const std::string& name, std::string_view plain) {
  // The in-memory check comes before anything is written, with a bound derived from the plain
  // archive's size.
  with_context("Failed to extract pack", [&] { check_pack_archive(plain, pack_unpack_limit(plain.size())); });
  const fs::path work = work_dir(packs);
  // Staging lives in the work folder under `packs`, so the final rename stays within one file
  // system.
  fs::path staging = make_staging_dir(work, name);
  try {
    fs::path archive = staging / (name + ".tar.gz");
    fs::path tree = staging / name;
    with_context(fmt::format("Cannot write the pack archive {}", archive.string()),
                 [&] { guardian_core::write_file_atomic(archive, plain, 0600); });
    // tar -C needs an existing folder to unpack into.
    if (::mkdir(tree.c_str(), 0755) != 0) {
      with_context(fmt::format("Cannot create the folder {}", tree.string()), [] { guardian_core::throw_os_error(); });
    }
    guardian_core::ProcessOutput extracted = with_context(fmt::format("Cannot run tar to unpack pack '{}'", name), [&] {
      // --no-same-owner and --no-same-permissions keep owners and modes recorded in the archive
      // from being applied.
      return guardian_core::run_command(
          "tar", {"xzf", archive.string(), "-C", tree.string(), "--no-same-owner", "--no-same-permissions"});
    });
    std::error_code ignored;
    // The archive copy is removed whether or not tar succeeded, before any error is thrown.
    fs::remove(archive, ignored);
    if (!extracted.success()) {
      guardian_core::with_context("Failed to extract pack", [&] { throw Error(tar_complaint(extracted)); });
    }
    with_context("Failed to extract pack", [&] {
      // What tar actually created is checked again (kinds, owner, link targets, hard links shared
      // with outside files), since the in-memory check cannot see the files as they landed.
      check_extracted_tree(tree);
      restrict_tree_permissions(tree);
    });
    fs::path target = packs / name;
    // rename moves the whole checked tree into place in one step, so the pack folder appears only
    // once it is complete.
    if (::rename(tree.c_str(), target.c_str()) != 0) {
      with_context(fmt::format("Cannot move the unpacked pack to {}", target.string()),
                   [] { guardian_core::throw_os_error(); });
    }
    // By now the archive was removed and the tree moved, so this removes the emptied staging
    // folder.
    remove_tree_quietly(staging);
  } catch (...) {
    // Any failure, including a thrown check, removes the staging folder with whatever
    // half-unpacked tree it holds before the error goes on.
    remove_tree_quietly(staging);
    throw;
  }
}

}  // namespace

// --- Registry and installed state ---

namespace {

// "/N" (a `PackInfo`) and "/N/encryption" (its `PackEncryptionInfo`): the registry's records.
bool is_pack_record_pointer(std::string_view pointer) {
  // Accepts "/0" or "/12/encryption"; refuses "/", "/x" and "/3/name".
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
  // The document must be a JSON array; the message names the kind of value found and where.
  if (!doc.value.is_array()) {
    throw Error(fmt::format("invalid type: {}, expected a sequence{}", guardian_core::describe_json_value(doc.value),
                            doc.where("")));
  }
  std::vector<PackInfo> packs;
  packs.reserve(doc.value.size());
  for (size_t i = 0; i < doc.value.size(); ++i) {
    // Each record is read with its pointer "/i", so field errors name the record they come from.
    packs.push_back(read_pack(RecordReader(doc.value[i], "struct PackInfo", &doc, fmt::format("/{}", i))));
  }
  return packs;
}

std::vector<PackInfo> builtin_pack_registry() {
  // Every row is for darwin-arm64, with its URL built from kPackServerUrl and the path given.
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
  // Only an absent file falls back to the built-in list; a file that exists but cannot be read or
  // parsed is an error.
  if (!exists_no_follow(path)) return builtin_pack_registry();
  std::string text = with_context(fmt::format("Cannot read the pack registry {}", path.string()),
                                  [&] { return guardian_core::read_file(path); });
  return parse_pack_registry(text);
}

fs::path packs_dir() {
  // Creating the folder on every call means listing and installing never meet a missing packs
  // folder.
  fs::path dir = base_dir() / "packs";
  with_context(fmt::format("Cannot create the packs folder {}", dir.string()), [&] { guardian_core::create_dirs(dir); });
  return dir;
}

std::vector<std::string> installed_pack_names() {
  fs::path dir = packs_dir();
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    // symlink_status makes only real folders count as installed packs, not links to folders or
    // files.
    if (entry.symlink_status().type() == fs::file_type::directory) {
      names.push_back(guardian_core::utf8_lossy(entry.path().filename().native()));
    }
  }
  return names;
}

void check_pack_name(std::string_view name) {
  // Refuses names that are not one folder name, which keeps `packs / name` from pointing
  // elsewhere.
  if (!guardian_core::is_single_folder_name(name)) {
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
    // Pads names to 30 columns by character count: "sharp-arm64" has 11, so 19 spaces follow it.
    std::string padding(width < 30 ? 30 - width : 0, ' ');
    text += fmt::format("  {} {}{} {:.0f}MB  {}\n", is_installed(installed, p.name) ? "✅" : "○ ", p.name, padding,
                        p.size_mb, p.description);
  }
  out << text << std::flush;
}

void uninstall_pack(const std::string& name, std::ostream& out) {
  check_pack_name(name);
  fs::path target = packs_dir() / name;
  // remove_all on a link removes the link itself, not what it points to.
  if (exists_no_follow(target)) {
    fs::remove_all(target);
    LOG_INFO(kPacksTarget, "Pack uninstalled", {"name", name});
  } else {
    LOG_WARN(kPacksTarget, "Pack not installed", {"name", name});
  }
  // Printed whether or not the pack was there; the difference shows only in the log.
  out << fmt::format("✅ Pack '{}' uninstalled\n", name) << std::flush;
}

void check_pack_capabilities(const std::vector<std::string>& capabilities, std::ostream& out) {
  std::vector<PackInfo> registry = load_pack_registry();
  std::vector<std::string> installed = installed_pack_names();
  std::string text;
  for (const std::string& capability : capabilities) {
    for (const PackInfo& p : registry) {
      // A capability offered by several packs prints one line per pack; one offered by none prints
      // nothing.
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
    // Any action that is not install, uninstall or check lists the packs.
    print_pack_list(std::cout);
  }
}

// --- Installation ---

boost::asio::awaitable<void> install_pack(std::string name) {
  check_pack_name(name);
  // The work folder shares the packs folder, so a pack with its name would collide with
  // installations in progress.
  if (name == kInstallWorkFolder) {
    throw Error(fmt::format("Invalid pack name '{}': the name is kept for installations in progress", name));
  }
  std::vector<PackInfo> registry = load_pack_registry();
  auto found = std::find_if(registry.begin(), registry.end(), [&](const PackInfo& p) { return p.name == name; });
  if (found == registry.end()) throw Error(fmt::format("Pack '{}' not found in registry", name));
  // The record is copied so it stays valid across the suspensions below.
  const PackInfo entry = *found;

  fs::path packs = packs_dir();
  // Checked once without the lock so an installed pack costs no waiting, and again after locking.
  if (exists_no_follow(packs / name)) {
    LOG_INFO(kPacksTarget, "Pack already installed", {"name", name});
    co_return;
  }
  // Held until the coroutine ends, so the lock covers staging cleanup, download and unpacking.
  PackInstallLock lock = co_await lock_pack_install(work_dir(packs), name);
  if (exists_no_follow(packs / name)) {  // another process installed it while we waited
    LOG_INFO(kPacksTarget, "Pack already installed", {"name", name});
    co_return;
  }
  // The lock is held, so every staging folder of this pack belongs to a run that is no longer
  // going.
  remove_stale_staging(work_dir(packs), name);

  LOG_INFO(kPacksTarget, "Downloading pack", {"name", name}, {"url", entry.download_url}, {"size_mb", entry.size_mb});
  HttpResponse response;
  try {
    response = co_await http_get(entry.download_url, {.timeout = kDownloadTimeout, .max_body_bytes = pack_download_limit(entry.size_mb), .ca_file = {}});
  } catch (const HttpFetchError& e) {
    // Only errors during the transfer get this context; others go on as they were thrown.
    if (e.stage() != HttpFetchError::Stage::Transfer) throw;
    guardian_core::rethrow_with_context("Failed to download pack");
  }
  // A non-success status is reported before any body error.
  if (!response.is_success()) throw Error(fmt::format("Download failed: HTTP {}", http_status_text(response.status)));
  if (response.body_error) {
    with_context("Failed to download pack", [&] {
      with_context(fmt::format("Cannot read the body of pack '{}' from {}", name, entry.download_url),
                   [&] { throw Error(*response.body_error); });
    });
  }

  std::string plain = entry.encrypted ? decrypt_pack(entry, std::move(response.body)) : std::move(response.body);
  std::optional<WipeOnExit> wipe_plain;
  // A decrypted archive is wiped on every exit; an unencrypted one is not.
  if (entry.encrypted) wipe_plain.emplace(plain);
  // The signature and the hash are both checked on the plain archive, the signature first.
  verify_pack_signature(entry, plain);
  if (!entry.sha256.empty()) verify_sha256_hex(entry.sha256, plain, name);

  // `tar` runs for as long as the archive takes; the I/O threads stay free meanwhile.
  co_await guardian_core::run_blocking([&] { unpack(packs, name, plain); });
  LOG_INFO(kPacksTarget, "Pack installed successfully", {"name", name});
}

// Checks the ciphertext hash when given, accepts only "aes-256-gcm" in any letter case, resolves
// the key, needs a 12-byte base64 nonce and opens with the aad (empty when absent).
std::string decrypt_pack(const PackInfo& entry, std::string body) {
  if (!entry.encryption) throw Error(fmt::format("Encrypted pack '{}' is missing encryption metadata", entry.name));
  const PackEncryptionInfo& info = *entry.encryption;
  // The ciphertext hash is compared before the key is even looked up.
  if (info.ciphertext_sha256) verify_sha256_hex(*info.ciphertext_sha256, body, "ciphertext for " + entry.name);

  bool aes_gcm = info.algorithm.size() == 11 &&
                 std::equal(info.algorithm.begin(), info.algorithm.end(), "aes-256-gcm",
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  if (!aes_gcm) throw Error(fmt::format("Unsupported encryption algorithm for {}: {}", entry.name, info.algorithm));

  std::string key = resolve_pack_key(entry);
  WipeOnExit wipe_key(key);
  std::string nonce = with_context("Invalid pack encryption nonce", [&] { return decode_base64(info.nonce); });
  if (nonce.size() != 12) {
    throw Error(fmt::format("Invalid pack encryption nonce length for {}: expected 12 bytes, got {}", entry.name,
                            nonce.size()));
  }
  std::optional<std::string> plain = with_context("Failed to initialize pack cipher", [&] {
    return aes_256_gcm_open(key, nonce, info.aad.value_or(""), body);
  });
  // A wrong key, a changed ciphertext or one shorter than a tag all end here without saying which.
  if (!plain) throw Error(fmt::format("Failed to decrypt encrypted pack '{}'", entry.name));
  return std::move(*plain);
}

// Candidates come in order: key_source (either "env:NAME", meaning that variable's value, or the
// key text itself), then the three variables in the order listed; only the first present one is
// used.
std::string resolve_pack_key(const PackInfo& entry) {
  std::vector<PackKeyCandidate> candidates;
  // Wipes every candidate's text on every exit, including the chosen one after its bytes were
  // returned.
  struct WipeCandidates {
    std::vector<PackKeyCandidate>& list;
    ~WipeCandidates() {
      for (PackKeyCandidate& c : list) wipe(c.key);
    }
  } wipe_candidates{candidates};
  // At most four candidates are pushed (one from key_source, three variables), so the vector never
  // moves a key and leaves a copy behind.
  candidates.reserve(4);  // no reallocation may leave copies of a key behind
  const PackEncryptionInfo* info = entry.encryption ? &*entry.encryption : nullptr;
  if (info != nullptr && info->key_source) {
    std::string_view source = trim_unicode_space(*info->key_source);
    if (source.starts_with("env:")) {
      std::string variable(trim_unicode_space(source.substr(4)));
      // An env: source whose variable is unset or not UTF-8 adds nothing, and the search goes on
      // to the fixed variables.
      if (auto value = env_text(variable)) candidates.push_back({variable, std::move(*value)});
    } else if (!source.empty()) {
      candidates.push_back({std::string(kKeySourceLabel), std::string(source)});
    }
  }
  for (const char* variable :
       {"BRIVANE_PACK_ENCRYPTION_KEY_B64", "BRIVANE_PACK_ENCRYPTION_KEY_HEX", "BRIVANE_PACK_ENCRYPTION_KEY"}) {
    if (auto value = env_text(variable)) candidates.push_back({variable, std::move(*value)});
  }
  if (candidates.empty()) {
    std::string key_id;
    // key_id only adds a hint to the message; it plays no part in finding the key.
    if (info != nullptr && info->key_id && !trim_unicode_space(*info->key_id).empty()) {
      key_id = fmt::format(" (key_id={})", *info->key_id);
    }
    throw Error(fmt::format(
        "Encrypted pack '{}' requires an AES-256-GCM key{}. Set BRIVANE_PACK_ENCRYPTION_KEY_B64, "
        "BRIVANE_PACK_ENCRYPTION_KEY_HEX, BRIVANE_PACK_ENCRYPTION_KEY, or the env var declared in "
        "encryption.key_source",
        entry.name, key_id));
  }

  // Only the first place that has a key counts: a bad key there is an error, not a reason to look further.
  const PackKeyCandidate& chosen = candidates.front();
  return with_context(fmt::format("Invalid pack encryption key for '{}' from {}", entry.name, chosen.label), [&] {
    std::string_view text = trim_unicode_space(chosen.key);
    if (text.empty()) throw Error(fmt::format("{} is empty", chosen.label));
    std::string bytes;
    // For a source label with neither suffix: exactly 64 hex digits are read as hex; otherwise
    // base64 is tried, and when that fails or does not give 32 bytes the text's own bytes are
    // used, so a 32-character passphrase works while its 24 base64-decoded bytes are wiped.
    bool all_hex = text.size() == 64 &&
                   std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // The label for an env: source is the variable's name, so its suffix chooses the decoding as
    // for the fixed variables.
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
      if (bytes.size() != 32) {
        wipe(bytes);
        bytes = std::string(text);
      }
    }
    // Whatever decoding was chosen, the result must be exactly 32 bytes.
    return check_aes_key_length(std::move(bytes), chosen.label);
  });
}

void verify_pack_signature(const PackInfo& entry, std::string_view plain) {
  // A missing or blank signature is treated the same.
  std::string_view signature = entry.signature ? trim_unicode_space(*entry.signature) : std::string_view();
  if (signature.empty()) {
    // An unsigned pack is allowed only when it is not encrypted and has none of build_id,
    // ttl_hours or channel.
    if (!entry.encrypted && !entry.build_id && !entry.ttl_hours && !entry.channel) {
      LOG_WARN(kPacksTarget, "Pack signature missing; allowing legacy unsigned pack", {"name", entry.name});
      return;
    }
    throw Error(fmt::format("Pack '{}' requires an Ed25519 signature but registry metadata is missing 'signature'",
                            entry.name));
  }
  std::string signature_bytes = with_context("Invalid base64 pack signature", [&] { return decode_base64(signature); });
  // A decoded Ed25519 signature must be 64 bytes.
  if (signature_bytes.size() != 64) throw Error("Invalid pack signature bytes");

  std::optional<std::string> configured = env_text(std::string(kSigningKeyVariable));
  // A set but blank variable falls back to the built-in key.
  std::string_view key_text = configured && !trim_unicode_space(*configured).empty() ? trim_unicode_space(*configured)
                                                                       : std::string_view(kDefaultPackSigningPublicKeyHex);
  std::string key = decode_hex_key(key_text);
  if (key.size() != 32) throw Error("Pack public key must be 32 bytes");
  // The key must decode to a curve point before ed25519_verify is called, as it requires.
  if (!is_valid_ed25519_public_key(key)) throw Error("Invalid Ed25519 pack public key");
  with_context(fmt::format("Ed25519 pack signature verify failed for {}", entry.name),
               [&] { ed25519_verify(key, plain, signature_bytes); });
}

// Walks the unpacked tree without following links, allowing only files, folders and links owned by
// the effective user, links that resolve inside the root, and hard-linked files whose every name
// lies in the tree.
void check_extracted_tree(const fs::path& root) {
  // Compared against the real root, since the resolved link targets below are real paths.
  const fs::path real_root = fs::canonical(root);
  auto inside = [&](const fs::path& p) {
    fs::path rel = p.lexically_relative(real_root);
    // The root itself gives "." and counts as inside; anything whose relative path starts with
    // ".." is outside.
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
    if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      throw Error(fmt::format("archive entry '{}' is {}: a pack holds only files, folders and links", shown.string(),
                              special_kind(st.st_mode & S_IFMT)));
    }
    if (st.st_uid != ::geteuid()) {
      throw Error(fmt::format("archive entry '{}' is owned by another user (uid {})", shown.string(), st.st_uid));
    }
    if (S_ISLNK(st.st_mode)) {
      // The link's own target, resolved through the links that exist: weakly_canonical(path) would stop at a
      // dangling link and call it inside.
      fs::path resolved = fs::weakly_canonical(path.parent_path() / fs::read_symlink(path));
      if (!inside(resolved)) throw Error(fmt::format("archive entry '{}' links outside the pack folder", shown.string()));
    } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      // Regular files with more than one name are grouped by device and inode to count how many
      // names the tree holds.
      Links& links = shared[{st.st_dev, st.st_ino}];
      if (links.seen++ == 0) links.first = shown;
      links.total = st.st_nlink;
    }
  }
  for (const auto& [inode, links] : shared) {
    // A file with st_nlink 2 of which only one name was seen has its other name outside the pack
    // folder.
    if (links.seen < links.total) {
      throw Error(fmt::format("archive entry '{}' shares its data with a file outside the pack folder",
                              links.first.string()));
    }
  }
}

}  // namespace brivane
