// When the event store's write-ahead log is copied into the database: never by a commit (a checkpoint syncs the
// disk, and the writer serves requests), always by the store's own thread, and often enough that the log
// stays bounded however many writes come.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <sqlite3.h>

#include "eventually.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/memory_release.hpp"
#include "log_capture.hpp"
#include "store/checkpointer.hpp"
#include "store/store_test_support.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using guardian_core::CheckpointPolicy;
using guardian_core::EventStore;

constexpr std::int64_t kFrameBytes = 4096 + 24;  // one page and its header

std::int64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// One commit of its own per call, as an API write makes.
void write_row(EventStore& store, int i) {
  store_testing::exec(store, fmt::format("INSERT OR REPLACE INTO guardian_config (key, value) VALUES ('k{}', '{}')",
                                         i % 5000, std::string(200, static_cast<char>('a' + i % 26))));
}

struct Checkpoints : ::testing::Test {
  testing_support::TempHome home;
  fs::path db = home.base_dir() / "data" / "ledger.db";
  fs::path wal = home.base_dir() / "data" / "ledger.db-wal";

  // Whether the log file comes down to `bytes` or less in time; its length when not.
  ::testing::AssertionResult log_file_cut_to(std::int64_t bytes) {
    if (testing_support::eventually([&] { return size_of(wal) <= bytes; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "log file of " << size_of(wal) << " bytes";
  }

  // For the tests that count the thread's tries: only the early wake, every kWakeFrames pages, tries.
  static constexpr int kWakeFrames = 64;
  static CheckpointPolicy early_wakes_only() {
    CheckpointPolicy policy;
    policy.interval = std::chrono::hours(1);
    policy.wake_frames = kWakeFrames;
    policy.wal_bound_bytes = INT64_MAX;
    return policy;
  }
  // Whether the thread, given a moment after the commits, has tried at least twice and at most once per early
  // wake in the log's length, give or take two (the first commit's wake, and the last); its tries when not.
  ::testing::AssertionResult tried_once_per_early_wake(guardian_core::WalCheckpointer& checkpointer) {
    if (!testing_support::eventually([&] { return checkpointer.checkpoints() >= 2; })) {
      return ::testing::AssertionFailure() << checkpointer.checkpoints() << " tries";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto frames = static_cast<std::uint64_t>(size_of(wal) / kFrameBytes);
    if (checkpointer.checkpoints() <= frames / kWakeFrames + 2) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << checkpointer.checkpoints() << " tries for a log of " << frames
                                         << " pages";
  }
};

// With the store's thread held back, the log grows past the thousand pages at which a commit used to
// checkpoint, and the database file stays as it was: no commit copied anything.
TEST_F(Checkpoints, NoCommitCheckpoints) {
  CheckpointPolicy held_back;
  held_back.interval = std::chrono::hours(1);
  held_back.wake_frames = INT_MAX;
  held_back.wal_bound_bytes = INT64_MAX;
  auto store = EventStore::open(home.base_dir(), held_back);
  const std::int64_t db_before = size_of(db);
  for (int i = 0; i < 3000; ++i) write_row(*store, i);
  EXPECT_GT(size_of(wal), 1500 * kFrameBytes);
  EXPECT_EQ(size_of(db), db_before);
  EXPECT_EQ(store_testing::query_int(*store, "SELECT count(*) FROM guardian_config WHERE key LIKE 'k%'"), 3000);
}

// Many writes in a row: the store's thread copies the log while they come and starts it over once it passes
// its bound, so it never grows with the writes (unchecked, these would make a log of over 60 MB).
TEST_F(Checkpoints, TheStoresThreadCopiesTheLogAndKeepsItBounded) {
  CheckpointPolicy policy;
  policy.interval = std::chrono::milliseconds(10);
  policy.wake_frames = 64;
  policy.wal_bound_bytes = 256 * 1024;
  policy.idle_log_bytes = 256 * 1024;
  // A loaded machine may take longer than a second to start the log over; the commits wait for it here.
  policy.commit_wait_limit = std::chrono::minutes(1);
  auto store = EventStore::open(home.base_dir(), policy);
  const std::int64_t db_before = size_of(db);

  std::int64_t largest = 0;
  for (int i = 0; i < 8000; ++i) {
    write_row(*store, i);
    if (i % 25 == 0) largest = std::max(largest, size_of(wal));
  }
  // Commits wait once the log is four times its bound.
  EXPECT_LE(largest, 4 * policy.wal_bound_bytes + 16 * kFrameBytes) << "the log grew with the writes";
  // Copied by the store's own thread: this one only waits.
  EXPECT_TRUE(testing_support::eventually([&] { return size_of(db) > db_before + 1024 * 1024; }));
  EXPECT_EQ(store_testing::query_int(*store, "SELECT count(*) FROM guardian_config WHERE key LIKE 'k%'"), 5000);
}

// While commits come, the log starts over inside the file it has (cutting the file under a commit makes the
// commit wait for the file system); once they pause for an interval, a file past its idle length is cut back.
TEST_F(Checkpoints, TheLogFileKeepsItsLengthWhileCommitsComeAndIsCutBackOnceTheyPause) {
  CheckpointPolicy policy;
  policy.interval = std::chrono::milliseconds(200);
  policy.wake_frames = 64;
  policy.wal_bound_bytes = 256 * 1024;
  policy.idle_log_bytes = 64 * 1024;
  auto store = EventStore::open(home.base_dir(), policy);

  std::int64_t largest = 0;
  for (int i = 0; i < 6000; ++i) {
    write_row(*store, i);
    if (i % 25 != 0) continue;
    const std::int64_t now = size_of(wal);
    ASSERT_GE(now, largest) << "the log file was cut while commits came, at commit " << i;
    largest = now;
  }
  EXPECT_GT(largest, policy.wal_bound_bytes) << "the log never reached its bound";
  EXPECT_TRUE(log_file_cut_to(policy.idle_log_bytes));
  // Nothing was lost by the cut, and the store writes on.
  write_row(*store, 6000);
  EXPECT_EQ(store_testing::query_int(*store, "SELECT count(*) FROM guardian_config WHERE key LIKE 'k%'"), 5000);
  EXPECT_GT(size_of(wal), 0);
}

}  // namespace

namespace {

// Bytes of page cache the store's writer holds.
int writer_cache_bytes(EventStore& store) {
  return store.with_connection([](guardian_core::sqlite::Connection& c) {
    int used = 0;
    int highest = 0;
    ::sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  });
}

// A large query fills the writer's page cache; the release after a large answer empties it again.
TEST_F(Checkpoints, TheReleaseAfterALargeAnswerEmptiesThePageCache) {
  auto store = EventStore::open(home.base_dir());
  store_testing::exec(*store, "BEGIN");
  for (int i = 0; i < 20000; ++i) {
    store_testing::exec(*store, fmt::format("INSERT INTO incident (incident_id, type, severity, status, evidence, "
                                            "guardian_mode, detected_at) VALUES ('i-{0}', 'gateway_down', 'high', "
                                            "'detected', '{1}', 'Repair', '2026-01-01T00:00:00Z')",
                                            i, std::string(200, 'e')));
  }
  store_testing::exec(*store, "COMMIT");
  EXPECT_EQ(store->list_incidents(std::nullopt, -1).size(), 20000u);
  const int filled = writer_cache_bytes(*store);
  EXPECT_GT(filled, 2 * 1024 * 1024);
  guardian_core::drop_released_caches();
  EXPECT_LT(writer_cache_bytes(*store), filled / 10);
}


// A log that cannot start over (here a reader keeps it) is checkpointed once per wake_frames pages it grows by,
// not after every commit once it is that long: each checkpoint syncs the disk twice, and a commit that comes
// while the disk syncs waits for it.
TEST_F(Checkpoints, ALongLogIsCheckpointedAsItGrowsNotAtEveryCommit) {
  using guardian_core::sqlite::Connection;
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  fs::create_directories(db.parent_path());
  Connection writer = Connection::open(db, kFlags);
  writer.execute_batch(
      "PRAGMA journal_mode = WAL;PRAGMA wal_autocheckpoint = 0;CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"
      "INSERT INTO t (v) VALUES ('x');");
  Connection reader = Connection::open(db, kFlags);
  reader.execute_batch("BEGIN;SELECT count(*) FROM t;");  // holds its snapshot: the log cannot start over

  guardian_core::WalCheckpointer checkpointer(db, early_wakes_only());
  checkpointer.watch(writer);
  constexpr int kCommits = 1500;  // a page of the table each, at least
  for (int i = 0; i < kCommits; ++i) {
    writer.execute_batch(fmt::format("INSERT INTO t (v) VALUES ('{}');", std::string(100, 'v')));
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the thread run
  }
  EXPECT_TRUE(tried_once_per_early_wake(checkpointer));
  reader.execute_batch("COMMIT;");
}

}  // namespace

namespace {

int count_busy_call(void* calls, int /*tries*/) {
  ++*static_cast<int*>(calls);
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  return 1;  // try again
}

// The log starts over again and again while commits come, and no commit meets SQLite's lock for it: they wait
// for the store's own mutex, which lets them go once the restart is done, instead of sleeping in SQLite's busy
// steps of milliseconds (the writer's busy handler is replaced here by one that counts its calls). A restart
// that left commits to meet its lock gives hundreds of calls here. A few may come from SQLite itself on a loaded
// machine: a passive copy (which the store's thread runs without the mutex) that reads the log's index while a
// commit is writing it takes the log's write lock for a moment to check it, and a commit that comes then meets
// that lock.
TEST_F(Checkpoints, CommitsWaitForTheLogsRestartOnTheStoresMutexNotInSqlitesBusySleeps) {
  CheckpointPolicy policy;
  policy.interval = std::chrono::hours(1);  // no idle cut of the log file within the test
  policy.wake_frames = 64;
  policy.wal_bound_bytes = 256 * 1024;
  policy.commit_wait_limit = std::chrono::minutes(1);  // as above
  auto store = EventStore::open(home.base_dir(), policy);
  int busy_calls = 0;
  store->with_connection(
      [&](guardian_core::sqlite::Connection& c) { ::sqlite3_busy_handler(c.handle(), &count_busy_call, &busy_calls); });

  std::int64_t largest = 0;
  for (int i = 0; i < 8000; ++i) {
    write_row(*store, i);
    if (i % 25 == 0) largest = std::max(largest, size_of(wal));
  }
  EXPECT_LE(largest, 4 * policy.wal_bound_bytes + 16 * kFrameBytes) << "the log did not start over";
  EXPECT_LE(store->with_connection([&](guardian_core::sqlite::Connection&) { return busy_calls; }), 5);
}

using guardian_core::StoreMutex;
using guardian_core::sqlite::Connection;

// SQLite's default file system, and over it, made the default while this lives, one that counts the sleeps
// SQLite takes on the store's checkpoint thread (a busy wait for another connection's lock) and can refuse
// writes to database files themselves, as a file made immutable does, while their logs stay writable. It can also
// refuse the lock that a checkpoint takes first, as when another program's connection is running one.
class ShimVfs {
 public:
  ShimVfs() {
    base_ = ::sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "checkpoint-test";
    vfs_.xOpen = &open_file;
    vfs_.xSleep = &sleep;
    active_ = this;
    ::sqlite3_vfs_register(&vfs_, 1);
  }
  ShimVfs(const ShimVfs&) = delete;
  ShimVfs& operator=(const ShimVfs&) = delete;
  // REQUIRES: every connection opened meanwhile is closed.
  ~ShimVfs() {
    ::sqlite3_vfs_register(base_, 1);
    ::sqlite3_vfs_unregister(&vfs_);
    active_ = nullptr;
  }

  std::atomic<int> checkpoint_thread_sleeps{0};
  std::atomic<bool> refuse_database_writes{false};
  std::atomic<bool> refuse_checkpoint_lock{false};

 private:
  static int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    const int rc = active_->base_->xOpen(active_->base_, name, file, flags, out_flags);
    if (rc != SQLITE_OK || (flags & SQLITE_OPEN_MAIN_DB) == 0 || file->pMethods == nullptr) return rc;
    std::lock_guard lock(methods_mutex_);
    if (base_methods_ == nullptr) {
      base_methods_ = file->pMethods;
      methods_ = *file->pMethods;
      methods_.xWrite = &write;
      methods_.xShmLock = &shm_lock;
    }
    if (file->pMethods == base_methods_) file->pMethods = &methods_;
    return rc;
  }
  static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (active_->refuse_database_writes.load()) {
      errno = EPERM;
      return SQLITE_IOERR_WRITE;
    }
    return base_methods_->xWrite(file, data, amount, offset);
  }
  static int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    // The checkpoint lock is the log index's second slot; recovery takes it among others, never alone.
    constexpr int kCheckpointSlot = 1;
    constexpr int kTake = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE;
    if (active_->refuse_checkpoint_lock.load() && offset == kCheckpointSlot && n == 1 && flags == kTake) {
      return SQLITE_BUSY;
    }
    return base_methods_->xShmLock(file, offset, n, flags);
  }
  static int sleep(sqlite3_vfs*, int microseconds) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof(name));
    if (std::string_view(name) == "wal-checkpoint") ++active_->checkpoint_thread_sleeps;
    return active_->base_->xSleep(active_->base_, microseconds);
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  static inline ShimVfs* active_ = nullptr;
  static inline std::mutex methods_mutex_;
  static inline const sqlite3_io_methods* base_methods_ = nullptr;
  static inline sqlite3_io_methods methods_{};
};

std::vector<testing_support::CapturedRecord> warnings(const testing_support::LogCapture& capture) {
  std::vector<testing_support::CapturedRecord> out;
  for (auto& record : capture.records()) {
    if (record.level == guardian_core::log::Level::Warn) out.push_back(std::move(record));
  }
  return out;
}

// A writer whose commits are made under the mutex that the checkpointer's restart takes, as the store's are,
// and a checkpointer watching it; the database file goes through the shim.
struct WatchedWriter {
  WatchedWriter(const fs::path& db, const CheckpointPolicy& policy)
      : writer(open_writer(db)), checkpointer(db, policy, &commits) {
    checkpointer.watch(writer);
  }
  static Connection open_writer(const fs::path& db) {
    fs::create_directories(db.parent_path());
    Connection c = Connection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    c.execute_batch("PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;PRAGMA wal_autocheckpoint = 0;"
                    "PRAGMA busy_timeout = 5000;CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);");
    return c;
  }
  // One commit of about a page.
  void write() {
    std::lock_guard hold(commits);
    writer.execute_batch(fmt::format("INSERT INTO t (v) VALUES ('{}');", std::string(3000, 'v')));
  }
  // Waits for `n` more checkpoints to end.
  bool checkpoints_pass(std::uint64_t n) {
    const std::uint64_t from = checkpointer.checkpoints();
    return testing_support::eventually([&] { return checkpointer.checkpoints() >= from + n; });
  }

  StoreMutex commits;
  Connection writer;
  guardian_core::WalCheckpointer checkpointer;
};

// How often the log has started over, as its file's header counts it (big-endian, from its 13th byte).
std::uint32_t log_restarts(const fs::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  unsigned char header[16] = {};
  in.read(reinterpret_cast<char*>(header), sizeof(header));
  return std::uint32_t{header[12]} << 24 | std::uint32_t{header[13]} << 16 | std::uint32_t{header[14]} << 8 |
         std::uint32_t{header[15]};
}

// Another connection to the database, as another program's reader, holding a snapshot from now on.
Connection hold_snapshot(const fs::path& db) {
  Connection reader = Connection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  reader.execute_batch("BEGIN;SELECT count(*) FROM t;");
  return reader;
}

CheckpointPolicy quick_policy() {
  CheckpointPolicy policy;
  policy.interval = std::chrono::milliseconds(10);
  policy.wake_frames = 32;
  policy.wal_bound_bytes = 256 * 1024;
  policy.idle_log_bytes = 64 * 1024;
  return policy;
}

// Another program's reader holds a snapshot while commits come: the log cannot be copied past it or start over.
// The checkpoint thread never waits for that reader (no busy sleep, so it never holds the commits' mutex across
// one), and no commit waits for the log either, also far past the four times the bound at which a commit
// otherwise waits for it (each commit is timed: one that waited would take the commit wait limit, here far
// longer than a commit takes on any machine); the long log is one warning naming its size, however often it is
// tried. Once the reader lets go, the log is copied, starts over and its file is cut back.
TEST_F(Checkpoints, AReaderHoldingASnapshotHoldsNoCommitUpAndIsOneWarning) {
  ShimVfs vfs;
  testing_support::LogCapture capture;
  CheckpointPolicy policy = quick_policy();
  policy.commit_wait_limit = std::chrono::seconds(20);
  {
    WatchedWriter watched(db, policy);
    watched.write();
    Connection reader = hold_snapshot(db);

    int commits = 0;
    while (size_of(wal) < 6 * policy.wal_bound_bytes) {
      const auto started = std::chrono::steady_clock::now();
      watched.write();
      ASSERT_LT(std::chrono::steady_clock::now() - started, policy.commit_wait_limit / 2)
          << "commit " << commits << " waited for a log that the reader holds";
      ++commits;
      if (commits % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the thread try
      ASSERT_EQ(vfs.checkpoint_thread_sleeps.load(), 0) << "the checkpoint waited for the reader, commit " << commits;
    }
    ASSERT_TRUE(testing_support::eventually([&] { return !warnings(capture).empty(); }));
    // A statement completes while the reader holds and checkpoints keep being tried.
    ASSERT_TRUE(watched.checkpoints_pass(3));
    watched.write();
    EXPECT_EQ(vfs.checkpoint_thread_sleeps.load(), 0);
    const auto warned = warnings(capture);
    ASSERT_EQ(warned.size(), 1u) << warned.back().message;
    EXPECT_EQ(warned[0].target, "guardian_core::store");
    EXPECT_EQ(warned[0].message, "WAL past its bound: a reader's snapshot keeps it from starting over");
    EXPECT_GT(std::stoll(warned[0].field("wal_bytes")), policy.wal_bound_bytes);
    EXPECT_EQ(warned[0].field("bound_bytes"), std::to_string(policy.wal_bound_bytes));

    reader.execute_batch("COMMIT;");
    EXPECT_TRUE(log_file_cut_to(policy.idle_log_bytes));
    EXPECT_TRUE(capture.contains("WAL copied into the database again"));
    // The next long log under a reader is warned of again.
    reader.execute_batch("BEGIN;SELECT count(*) FROM t;");
    while (size_of(wal) < 2 * policy.wal_bound_bytes) watched.write();
    EXPECT_TRUE(testing_support::eventually([&] { return warnings(capture).size() == 2; }));
    reader.execute_batch("COMMIT;");
  }
  EXPECT_EQ(vfs.checkpoint_thread_sleeps.load(), 0);
}

// A reader that takes its snapshot once the commits have stopped, at the log's end: the log can be copied whole
// but cannot start over while that snapshot is on it. The restart meets the reader's lock and fails at once,
// with no busy wait (which it would make holding the commits' mutex), and is tried again later; a commit made
// meanwhile goes through. Once the reader lets go, the log starts over and its file is cut back.
TEST_F(Checkpoints, AReaderAtTheLogsEndKeepsItFromStartingOverWithoutAWait) {
  ShimVfs vfs;
  testing_support::LogCapture capture;
  const CheckpointPolicy policy = quick_policy();
  {
    WatchedWriter watched(db, policy);
    watched.write();
    // A first reader lets the log grow past its bound; the second takes its snapshot at the log's end, and
    // then the first goes.
    Connection early = hold_snapshot(db);
    while (size_of(wal) < 2 * policy.wal_bound_bytes) watched.write();
    Connection at_end = hold_snapshot(db);
    early.execute_batch("COMMIT;");

    ASSERT_TRUE(watched.checkpoints_pass(4));
    EXPECT_EQ(vfs.checkpoint_thread_sleeps.load(), 0) << "the restart waited for the reader";
    EXPECT_GT(size_of(wal), policy.wal_bound_bytes) << "the log started over under a reader's snapshot";
    watched.write();
    ASSERT_TRUE(watched.checkpoints_pass(2));
    EXPECT_EQ(vfs.checkpoint_thread_sleeps.load(), 0) << "the restart waited for the reader";

    at_end.execute_batch("COMMIT;");
    EXPECT_TRUE(log_file_cut_to(policy.idle_log_bytes));
  }
  EXPECT_EQ(vfs.checkpoint_thread_sleeps.load(), 0);
}

// A checkpoint that fails for another cause than a reader (here the database file refuses writes, as an
// immutable one does, while the log takes them) is a warning naming the cause, once while it lasts; commits
// still go through and do not wait for the log, which grows; once the file takes writes again, checkpoints run
// and the log is cut back.
TEST_F(Checkpoints, ACheckpointThatFailsOtherwiseIsOneWarningNamingItsCause) {
  ShimVfs vfs;
  testing_support::LogCapture capture;
  const CheckpointPolicy policy = quick_policy();
  WatchedWriter watched(db, policy);
  watched.write();
  vfs.refuse_database_writes = true;
  while (size_of(wal) < 6 * policy.wal_bound_bytes) watched.write();
  ASSERT_TRUE(testing_support::eventually([&] { return !warnings(capture).empty(); }));
  ASSERT_TRUE(watched.checkpoints_pass(3));
  const auto warned = warnings(capture);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "WAL checkpoint failed; the log grows until it can be copied");
  EXPECT_NE(warned[0].field("error").find("disk I/O error"), std::string::npos) << warned[0].field("error");
  EXPECT_GT(std::stoll(warned[0].field("wal_bytes")), 0);

  vfs.refuse_database_writes = false;
  EXPECT_TRUE(log_file_cut_to(policy.idle_log_bytes));
  EXPECT_TRUE(capture.contains("WAL checkpoints run again"));
  EXPECT_EQ(warnings(capture).size(), 1u);
}

// Another program's connection is running a checkpoint, so the thread's own is not run at all. It is tried again
// once the log has grown by the early-wake length since the try, not at every commit that comes meanwhile; once
// the other checkpoint is over, the log is copied and starts over.
TEST_F(Checkpoints, ACheckpointThatCannotRunIsTriedAgainAsTheLogGrowsNotAtEveryCommit) {
  ShimVfs vfs;
  WatchedWriter watched(db, early_wakes_only());
  watched.write();
  vfs.refuse_checkpoint_lock = true;
  constexpr int kCommits = 1500;  // a page each, at least
  for (int i = 0; i < kCommits; ++i) {
    watched.write();
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the thread try
  }
  EXPECT_TRUE(tried_once_per_early_wake(watched.checkpointer));

  vfs.refuse_checkpoint_lock = false;
  const std::uint32_t restarts = log_restarts(wal);
  EXPECT_TRUE(testing_support::eventually([&] {
    watched.write();
    return log_restarts(wal) != restarts;
  })) << "the log did not start over";
}

}  // namespace
