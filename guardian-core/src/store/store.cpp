// Opening the event store: folder, file modes, connection, pragmas, schema and integrity.
#include "guardian_core/store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/memory_release.hpp"
#include "guardian_core/util/unique_fd.hpp"
#include "store/checkpointer.hpp"
#include "store/schema.hpp"

namespace guardian_core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoreTarget = "guardian_core::store";

// The busy timeout comes first: switching to WAL needs a lock, and another process holding one at start must
// make the open wait up to 5 s, not fail at once.
constexpr std::string_view kPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = -8000;"
    "PRAGMA temp_store = MEMORY;";

// The writer's commits leave checkpoints to the store's checkpoint thread.
constexpr std::string_view kWriterPragmas = "PRAGMA wal_autocheckpoint = 0;";

// A reader asks small hot queries: a smaller page cache, and no statement of its own may write.
constexpr std::string_view kReaderPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA query_only = ON;"
    "PRAGMA cache_size = -1000;"
    "PRAGMA temp_store = MEMORY;";

// Idle readers kept for the next call: about one per thread that asks at once; more are closed when returned.
constexpr std::size_t kKeptReaders = 16;

// How long begin_batch lets threads that already wait for the lock go first, at most.
constexpr std::chrono::milliseconds kBatchHandOff{20};

// NOFOLLOW: a link put at the database's name is refused. SQLite opens its files with O_CLOEXEC on Linux, so no
// child process inherits them.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

// Drops every permission bit outside `allowed` from an existing folder.
void restrict_mode(const fs::path& path, mode_t allowed) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error();
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~allowed) != 0 && ::chmod(path.c_str(), mode & allowed) != 0) throw_os_error();
}

// Opens one of the store's files by name without following a link there; `extra` adds O_CREAT. The gateway
// runs as the same user and can plant a link at these names: its target must keep its mode and content, so a
// link is an error that names the path.
UniqueFd open_store_file(const fs::path& path, int extra) {
  // O_NONBLOCK: a FIFO planted here cannot hold the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra, 0600));
  if (!fd) {
    if (errno == ELOOP) throw Error(fmt::format("{} is a symbolic link", path.string()));
    throw_os_error();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error();
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a regular file", path.string()));
  return fd;
}

// Owner-only, set on the open descriptor so that no link can redirect the change.
void restrict_file_mode(const UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error();
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) throw_os_error();
}

// SQLite gives the -wal and -shm files the permissions of the database file, so the database file is made
// owner-only before SQLite first opens it; side files left by an earlier run are tightened too. SQLite would
// write through a link at a side file's name, so one found there stops the open.
void prepare_owner_only_files(const fs::path& db_path) {
  restrict_file_mode(open_store_file(db_path, O_CREAT));
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = db_path;
    side += suffix;
    struct stat st {};
    if (::lstat(side.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw_os_error();
    }
    restrict_file_mode(open_store_file(side, 0));
  }
}

}  // namespace

std::shared_ptr<EventStore> EventStore::open(const fs::path& base_dir, const CheckpointPolicy& policy) {
  const fs::path data_dir = base_dir / "data";
  with_context(fmt::format("Failed to create data dir: {}", data_dir.string()), [&] {
    create_dirs(data_dir);
    restrict_mode(data_dir, 0700);
  });

  const fs::path db_path = data_dir / "ledger.db";
  LOG_INFO(kStoreTarget, "Opening Event Store", {"path", db_path});

  // NOMUTEX: the store's own mutex serialises every use of the connection.
  auto connection = with_context(fmt::format("Failed to open SQLite at {}", db_path.string()), [&] {
    prepare_owner_only_files(db_path);
    return sqlite::Connection::open(db_path, kOpenFlags | SQLITE_OPEN_CREATE);
  });
  with_context("Failed to set SQLite pragmas", [&] {
    connection.execute_batch(kPragmas);
    connection.execute_batch(kWriterPragmas);
  });
  schema::migrate(connection);
  integrity::check_integrity(connection);

  std::shared_ptr<EventStore> store(new EventStore(std::move(connection), db_path));
  with_context(fmt::format("Failed to open SQLite at {}", db_path.string()), [&] {
    store->checkpointer_ = std::make_unique<WalCheckpointer>(db_path, policy, &store->mutex_);
  });
  store->checkpointer_->watch(store->connection_);
  // A large answer or sync fills the page caches; they go back with the memory that answer took.
  store->cache_release_ = std::make_unique<CacheRelease>([raw = store.get()] { raw->drop_cached_pages(); });
  LOG_INFO(kStoreTarget, "Event Store ready");
  return store;
}

EventStore::EventStore(sqlite::Connection connection, fs::path path)
    : connection_(std::move(connection)), path_(std::move(path)) {
  sqlite3_update_hook(connection_.handle(), &EventStore::note_row_change, this);
}

void EventStore::note_row_change(void* store, int operation, const char* /*database*/, const char* table,
                                 long long /*rowid*/) noexcept {
  // Every table's rows pass here; only a changed set of agents matters. (A DELETE without WHERE could skip the
  // hook by truncating, but agent is a parent table under foreign_keys = ON, where SQLite never truncates.)
  if (operation != SQLITE_UPDATE && std::string_view(table) == "agent") {
    static_cast<EventStore*>(store)->agent_rows_pending_ = true;
  }
}

void EventStore::publish_agent_row_changes() noexcept {
  // Inside a transaction the rows are not committed yet: a reader counting now would still see the old set.
  if (!agent_rows_pending_ || sqlite3_get_autocommit(connection_.handle()) == 0) return;
  agent_rows_pending_ = false;
  // Only this connection's commits move the number, and they are published under mutex_.
  const std::uint64_t changes = agent_row_changes_.load(std::memory_order_relaxed) + 1;
  // The writer counts the committed set (a rolled-back change is counted too, and comes out the same) before the
  // new number is out, and publishes both at once. Until then callers keep the count from before this commit, as
  // if it had come a moment later; they never count for themselves in between, which during a long sync of
  // agents would be every caller after every commit. When the writer cannot count, the next caller does.
  std::optional<std::int64_t> count;
  try {
    count = count_agent_rows(connection_);
  } catch (...) {
  }
  std::lock_guard lock(agent_count_mutex_);
  if (count) agent_count_ = AgentCount{changes, std::chrono::steady_clock::now(), *count};
  agent_row_changes_.store(changes, std::memory_order_release);
}

std::int64_t EventStore::count_agent_rows(sqlite::Connection& c) {
  auto statement = c.cached("SELECT COUNT(*) FROM agent");
  if (!statement.step()) throw Error("Query returned no rows");
  return statement.integer(0);
}

std::int64_t EventStore::count_and_keep_agents(sqlite::Connection& c, std::uint64_t changes,
                                               std::chrono::steady_clock::time_point counted_at) {
  const std::int64_t count = count_agent_rows(c);
  std::unique_lock lock(agent_count_mutex_, std::try_to_lock);
  // A count under an older number than the kept one would only make the next caller count again.
  if (lock && (!agent_count_ || agent_count_->agent_row_changes <= changes)) {
    agent_count_ = AgentCount{changes, counted_at, count};
  }
  return count;
}

EventStore::~EventStore() {
  // Its thread takes the store's mutex, which goes before it.
  if (checkpointer_) checkpointer_->stop();
}

void EventStore::drop_cached_pages() noexcept {
  {
    std::unique_lock lock = lock_store();
    ::sqlite3_db_release_memory(connection_.handle());
  }
  std::lock_guard lock(readers_mutex_);
  for (sqlite::Connection& reader : idle_readers_) ::sqlite3_db_release_memory(reader.handle());
}

namespace {

// Its address marks the thread that holds a StoreMutex.
thread_local const char this_thread_mark = 0;

}  // namespace

bool StoreMutex::held_here() const noexcept {
  // Only this thread stores its own mark, and it clears it before it lets go.
  return owner_.load(std::memory_order_relaxed) == &this_thread_mark;
}

void StoreMutex::taken() noexcept {
  owner_.store(&this_thread_mark, std::memory_order_relaxed);
  depth_ = 1;
}

void StoreMutex::lock() {
  if (held_here()) {
    ++depth_;
    return;
  }
  if (first_wanted_.load(std::memory_order_acquire)) {
    std::lock_guard pass(gate_);  // until lock_first is done
  }
  mutex_.lock();
  taken();
}

bool StoreMutex::try_lock() {
  if (held_here()) {
    ++depth_;
    return true;
  }
  if (first_wanted_.load(std::memory_order_acquire) || !mutex_.try_lock()) return false;
  taken();
  return true;
}

void StoreMutex::unlock() {
  if (--depth_ > 0) return;
  owner_.store(nullptr, std::memory_order_relaxed);
  mutex_.unlock();
}

std::unique_lock<StoreMutex> EventStore::lock_store() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    lock_waiters_.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
    lock_waiters_.fetch_sub(1, std::memory_order_release);
  }
  return lock;
}

EventStore::Batch EventStore::begin_batch() {
  // The mutex would let a thread that has just ended one batch take the lock straight back, before a waiter
  // woken by that end is scheduled: such a waiter goes first. Bounded, since a waiter may be slow to run.
  const auto give_up = std::chrono::steady_clock::now() + kBatchHandOff;
  while (lock_waiters_.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  return Batch(*this);
}

EventStore::Batch::Batch(EventStore& store) : store_(&store), lock_(store.lock_store()) {
  try {
    transaction_ = std::make_unique<sqlite::Transaction>(store.connection_, sqlite::Transaction::Kind::Immediate);
  } catch (...) {
    end();
    throw;
  }
}

EventStore::Batch::~Batch() { end(); }

void EventStore::Batch::commit() {
  if (!lock_.owns_lock()) throw Error("the batch has ended");
  try {
    transaction_->commit();
  } catch (...) {
    end();
    throw;
  }
  end();
}

bool EventStore::Batch::intact() const noexcept {
  return lock_.owns_lock() && sqlite3_get_autocommit(store_->connection_.handle()) == 0;
}

void EventStore::Batch::end() noexcept {
  if (!lock_.owns_lock()) return;
  transaction_.reset();  // rolls back what is not committed
  store_->publish_agent_row_changes();
  lock_.unlock();
}

EventStore::Reader::Reader(EventStore& owner) : store(owner) {
  {
    std::lock_guard lock(store.readers_mutex_);
    if (!store.idle_readers_.empty()) {
      connection.emplace(std::move(store.idle_readers_.back()));
      store.idle_readers_.pop_back();
      return;
    }
  }
  // The database exists and is in WAL mode by now: no CREATE, no journal switch. NOMUTEX: one caller at a time.
  try {
    sqlite::Connection opened = sqlite::Connection::open(store.path_, kOpenFlags);
    opened.execute_batch(kReaderPragmas);
    connection.emplace(std::move(opened));
  } catch (const std::exception& e) {
    LOG_DEBUG(kStoreTarget, "No reader for the Event Store; the query waits for the writer's lock",
              {"error", error_text(e)});
  }
}

EventStore::Reader::~Reader() {
  if (!connection) return;
  std::lock_guard lock(store.readers_mutex_);
  if (store.idle_readers_.size() < kKeptReaders) store.idle_readers_.push_back(std::move(*connection));
}

}  // namespace guardian_core
