// When the event store's write-ahead log is copied into the database: never by a commit (a checkpoint syncs the
// disk, and the writer serves requests), always by the store's own thread, and often enough that the log
// stays bounded however many writes come.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <sqlite3.h>

#include "eventually.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/memory_release.hpp"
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
  EXPECT_TRUE(testing_support::eventually([&] { return size_of(wal) <= policy.idle_log_bytes; }))
      << "log file of " << size_of(wal) << " bytes";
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

}  // namespace

#include "store/checkpointer.hpp"

namespace {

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

  CheckpointPolicy policy;
  policy.interval = std::chrono::hours(1);  // only the early wake runs a checkpoint here
  policy.wake_frames = 64;
  policy.wal_bound_bytes = INT64_MAX;
  guardian_core::WalCheckpointer checkpointer(db, policy);
  checkpointer.watch(writer);
  constexpr int kCommits = 1500;  // a page of the table each, at least
  for (int i = 0; i < kCommits; ++i) {
    writer.execute_batch(fmt::format("INSERT INTO t (v) VALUES ('{}');", std::string(100, 'v')));
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the thread run
  }
  EXPECT_TRUE(testing_support::eventually([&] { return checkpointer.checkpoints() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t frames = static_cast<std::uint64_t>(size_of(wal) / kFrameBytes);
  EXPECT_LE(checkpointer.checkpoints(), frames / 64 + 2) << "log of " << frames << " pages";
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
// steps of milliseconds (the writer's busy handler is replaced here by one that counts its calls).
TEST_F(Checkpoints, CommitsWaitForTheLogsRestartOnTheStoresMutexNotInSqlitesBusySleeps) {
  CheckpointPolicy policy;
  policy.interval = std::chrono::hours(1);  // no idle cut of the log file within the test
  policy.wake_frames = 64;
  policy.wal_bound_bytes = 256 * 1024;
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
  EXPECT_EQ(store->with_connection([&](guardian_core::sqlite::Connection&) { return busy_calls; }), 0);
}

}  // namespace
