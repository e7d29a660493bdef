// Opening the event store: folder, file modes, connection, pragmas, schema and integrity.
#include "guardian_core/store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/log.hpp"
#include "store/schema.hpp"

namespace guardian_core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "guardian_core::store";

// The busy timeout comes first: switching to WAL needs a lock, and another process holding one at start must
// make the open wait up to 5 s, not fail at once.
constexpr std::string_view kPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = -8000;"
    "PRAGMA temp_store = MEMORY;";

// Drops every permission bit outside `allowed` from an existing path.
void restrict_mode(const fs::path& path, mode_t allowed) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error();
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~allowed) != 0 && ::chmod(path.c_str(), mode & allowed) != 0) throw_os_error();
}

// SQLite gives the -wal and -shm files the permissions of the database file, so the database file is made
// owner-only before SQLite first opens it; side files left by an earlier run are tightened too.
void prepare_owner_only_files(const fs::path& db_path) {
  const int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw_os_error();
  struct stat st {};
  int failure = 0;
  if (::fstat(fd, &st) != 0) {
    failure = errno;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    failure = errno;
  }
  ::close(fd);
  if (failure != 0) throw_os_error(failure);

  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = db_path;
    side += suffix;
    std::error_code ec;
    if (fs::exists(side, ec)) restrict_mode(side, 0600);
  }
}

}  // namespace

std::shared_ptr<EventStore> EventStore::open(const fs::path& base_dir) {
  const fs::path data_dir = base_dir / "data";
  with_context(fmt::format("Failed to create data dir: {}", data_dir.string()), [&] {
    create_dirs(data_dir);
    restrict_mode(data_dir, 0700);
  });

  const fs::path db_path = data_dir / "ledger.db";
  LOG_INFO(kTarget, "Opening Event Store", {"path", db_path});

  // NOMUTEX: the store's own mutex serialises every use of the connection. SQLite opens its files with
  // O_CLOEXEC on Linux, so no child process inherits them.
  auto connection = with_context(fmt::format("Failed to open SQLite at {}", db_path.string()), [&] {
    prepare_owner_only_files(db_path);
    return sqlite::Connection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  });
  with_context("Failed to set SQLite pragmas", [&] { connection.execute_batch(kPragmas); });
  schema::migrate(connection);
  integrity::check_integrity(connection);

  LOG_INFO(kTarget, "Event Store ready");
  return std::shared_ptr<EventStore>(new EventStore(std::move(connection)));
}

}  // namespace guardian_core
