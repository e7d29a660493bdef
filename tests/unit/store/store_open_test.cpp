// Opening the event store: folder and file modes, pragmas, schema v1 and its seeds, reopening, the log lines,
// and the chains of a folder or file that cannot serve as the store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/store/store.hpp"
#include "log_capture.hpp"
#include "store/schema.hpp"
#include "store/store_test_support.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using guardian_core::EventStore;
using guardian_core::log::Level;
using store_testing::chain_of;
using store_testing::query_column;
using store_testing::query_int;
using store_testing::query_text;

// Keeps only the permission bits (07777 masks off the file-type bits), so results compare directly
// with 0700 or 0600. If stat fails, a failure is recorded and the zero-initialised struct yields
// 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A database file written directly through SQLite, as another program (or an older daemon) would leave it.
void write_raw_database(const fs::path& path, const std::string& sql) {
  // The parent folder is made first because SQLITE_OPEN_CREATE creates the file but not the
  // folders above it.
  fs::create_directories(path.parent_path());
  auto db = guardian_core::sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.execute_batch(sql);
}

// The fleet view's count, as the plan finds an agent's open incidents.
constexpr std::string_view kOpenIncidentsPlan = "SEARCH i USING INDEX idx_incident_open_by_agent (related_agent=?)";

// Column `column` of every row, joined by "; ".
std::string raw_text(const fs::path& db_path, const std::string& sql, int column = 0) {
  // Opened read-only, so inspecting a file can never change it.
  auto db = guardian_core::sqlite::Connection::open(db_path, SQLITE_OPEN_READONLY);
  auto statement = db.prepare(sql);
  // The separator goes only between rows: rows "a" and "b" give "a; b", and no rows give an empty
  // string.
  std::string out;
  while (statement.step()) out += (out.empty() ? "" : "; ") + statement.text(column);
  return out;
}

// Every object of the file's schema with its SQL, by name.
std::string schema_listing(const fs::path& db_path) {
  // IFNULL covers objects that SQLite stores with a NULL sql, such as automatic indexes. Ordering
  // by name makes two listings comparable line for line, whatever order their objects were created
  // in.
  return raw_text(db_path, "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_schema ORDER BY name");
}

// The schema listing of a fresh store's file, made beside `db_path`.
std::string fresh_schema_listing(const fs::path& db_path) {
  // The reference file sits in the same folder as `db_path` and is built straight from kSchemaV1,
  // bypassing the store. Any difference in the listing therefore shows where the store's file
  // departs from a fresh one.
  const fs::path fresh = db_path.parent_path() / "fresh.db";
  write_raw_database(fresh, std::string(guardian_core::schema::kSchemaV1));
  return schema_listing(fresh);
}

// How the fleet view's count finds an agent's incidents, one line of the plan a step.
std::string fleet_count_plan(const fs::path& db_path) {
  // Column 3 of EXPLAIN QUERY PLAN output is the detail text. Its rows are joined by "; ", so a
  // find() on the result checks every step of the plan.
  return raw_text(db_path, "EXPLAIN QUERY PLAN SELECT active_incidents FROM v_fleet", 3);
}

// Version 1 as stores of it were made while incidents were indexed on (related_agent, status), with an agent's
// incidents of each kind, two of them open.
std::string schema_with_the_composite_incident_index() {
  // The appended SQL swaps the partial index for the composite one and seeds one agent with five
  // incidents. Only i1 ('detected') and i4 ('resolved') are open and belong to agent 'a': i2 and
  // i3 are closed or dismissed, and i5 has no agent. The fleet count for 'a' is therefore 2.
  return std::string(guardian_core::schema::kSchemaV1) +
         "DROP INDEX idx_incident_open_by_agent;"
         "CREATE INDEX idx_incident_related_agent ON incident(related_agent, status);"
         "INSERT INTO agent (agent_id, name, workspace_path) VALUES ('a', 'A', '/w');"
         "INSERT INTO incident (incident_id, type, severity, status, guardian_mode, related_agent) VALUES "
         "('i1', 't', 'low', 'detected', 'Repair', 'a'), ('i2', 't', 'low', 'closed', 'Repair', 'a'), "
         "('i3', 't', 'low', 'dismissed', 'Repair', 'a'), ('i4', 't', 'low', 'resolved', 'Repair', 'a'), "
         "('i5', 't', 'low', 'detected', 'Repair', NULL);";
}

// Checks four things: the schema now matches a fresh one, the fleet count's plan uses the index of
// open incidents, all five incident rows are unchanged, and the count is still "a:2".
void expect_the_composite_index_replaced(const fs::path& db) {
  EXPECT_EQ(schema_listing(db), fresh_schema_listing(db));
  EXPECT_NE(fleet_count_plan(db).find(kOpenIncidentsPlan), std::string::npos) << fleet_count_plan(db);
  EXPECT_EQ(raw_text(db, "SELECT incident_id || ':' || status || ':' || IFNULL(related_agent, '-') FROM incident "
                         "ORDER BY incident_id"),
            "i1:detected:a; i2:closed:a; i3:dismissed:a; i4:resolved:a; i5:detected:-");
  EXPECT_EQ(raw_text(db, "SELECT agent_id || ':' || active_incidents FROM v_fleet"), "a:2");
}

// Each test gets its own temporary home. `db_path` is where the store is expected to place its
// file under that base: data/ledger.db.
class StoreOpen : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  fs::path base = home.base_dir();
  fs::path db_path = base / "data" / "ledger.db";
};

TEST_F(StoreOpen, FreshStoreHasTheWholeSchemaAndLogsEachStep) {
  // The capture starts before the open, so every line the open logs is recorded.
  testing_support::LogCapture capture;
  auto store = EventStore::open(base);

  // One expected log record. `fields` is compared as an ordered list, so both the field order and
  // the values must match.
  struct Line {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Line> expected{
      {Level::Info, "guardian_core::store", "Opening Event Store", {{"path", db_path.string()}}},
      {Level::Info,
       "guardian_core::store::schema",
       "Schema migration check",
       {{"current_version", "0"}, {"target_version", "1"}}},
      {Level::Info, "guardian_core::store::schema", "Schema migrated to v1", {}},
      {Level::Info, "guardian_core::store::integrity", "SQLite integrity check passed", {}},
      {Level::Info, "guardian_core::store", "Event Store ready", {}},
  };
  const auto records = capture.records();
  // ASSERT rather than EXPECT, so the loop below never indexes past the records actually captured.
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Streaming `i` into each check tags any failure with the index of the record that differed.
    EXPECT_EQ(records[i].level, expected[i].level) << i;
    EXPECT_EQ(records[i].target, expected[i].target) << i;
    EXPECT_EQ(records[i].message, expected[i].message) << i;
    EXPECT_EQ(records[i].fields, expected[i].fields) << i;
  }

  // Ordering sqlite_schema by rowid follows creation order, so this also pins the order in which
  // the schema creates its tables.
  EXPECT_EQ(
      query_column(*store,
                   "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                   "ORDER BY rowid"),
      (std::vector<std::string>{"agent", "session", "subagent", "task", "effect", "incident", "approval", "blueprint",
                                "pack", "runbook", "intercept", "token_usage", "api_key_registry", "guardian_config"}));
  EXPECT_EQ(query_column(*store,
                         "SELECT name FROM sqlite_schema WHERE type = 'index' AND name NOT LIKE "
                         "'sqlite_%' ORDER BY rowid"),
            (std::vector<std::string>{
                "idx_agent_status",      "idx_agent_blueprint",   "idx_session_agent",   "idx_session_status",
                "idx_subagent_parent",   "idx_task_status",       "idx_task_owner",      "idx_task_created",
                "idx_effect_status",     "idx_effect_task",       "idx_incident_status", "idx_incident_type",
                "idx_incident_severity", "idx_incident_detected", "idx_incident_open_by_agent",
                "idx_approval_status",   "idx_runbook_incident",  "idx_intercept_agent", "idx_token_agent",
                "idx_token_recorded",    "idx_apikey_provider"}));
  // The SQL text is compared exactly, including its line break and indentation, so any
  // reformatting of the schema's index statement fails this check.
  EXPECT_EQ(query_text(*store, "SELECT sql FROM sqlite_schema WHERE name = 'idx_incident_open_by_agent'"),
            "CREATE INDEX idx_incident_open_by_agent ON incident(related_agent)\n"
            "    WHERE status NOT IN ('closed','dismissed')");
  // The fleet view counts an agent's open incidents from the index of the open ones.
  EXPECT_NE(fleet_count_plan(db_path).find(kOpenIncidentsPlan), std::string::npos) << fleet_count_plan(db_path);
  EXPECT_EQ(query_column(*store, "SELECT name FROM sqlite_schema WHERE type = 'view' ORDER BY rowid"),
            (std::vector<std::string>{"v_fleet", "v_daily_cost"}));
  // A count of 0 means every user table in main is STRICT, which is what lets SQLite reject
  // mistyped values, as checked at the end of this file.
  EXPECT_EQ(query_int(*store,
                      "SELECT COUNT(*) FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                      "AND name NOT LIKE 'sqlite_%' AND strict = 0"),
            0);
  EXPECT_EQ(query_column(*store, "SELECT name FROM pragma_table_info('v_fleet')"),
            (std::vector<std::string>{"agent_id", "name", "role", "status", "model", "model_tier", "token_budget",
                                      "token_used", "session_count", "last_heartbeat", "last_error", "blueprint_name",
                                      "active_incidents"}));
  EXPECT_EQ(query_column(*store, "SELECT name FROM pragma_table_info('v_daily_cost')"),
            (std::vector<std::string>{"day", "agent_id", "model", "total_input", "total_output", "total_cost"}));

  EXPECT_EQ(query_column(*store, "SELECT key || '=' || value FROM guardian_config ORDER BY rowid"),
            (std::vector<std::string>{"guardian_mode=Repair", "backup_git_enabled=false",
                                      "backup_snapshot_enabled=false", "local_only_mode=false", "schema_version=1"}));
  // The pack fields are joined with '|' so that one string per row checks every seeded column at
  // once.
  EXPECT_EQ(
      query_column(*store,
                   "SELECT pack_id || '|' || name || '|' || description || '|' || roles_template || '|' || "
                   "default_params || '|' || version FROM pack ORDER BY rowid"),
      (std::vector<std::string>{
          "social_media_ops|Social Media Operations|社交媒体运营军团 — 8角色全链路内容工厂|"
          "[\"chief_director\",\"topic_selector\",\"writer\",\"editor\",\"illustrator\",\"debater\",\"qa\","
          "\"publisher\"]|"
          "{\"platforms\":[\"wechat\"],\"frequency\":\"daily\",\"article_length\":\"long\",\"auto_publish\":false}|1.0",
          "info_gathering|Information Gathering|信息收集军团 — 多源抓取、整理、摘要|"
          "[\"chief_director\",\"crawler\",\"parser\",\"summarizer\",\"reporter\"]|"
          "{\"sources\":[\"web\",\"rss\",\"api\"],\"frequency\":\"hourly\",\"output_format\":\"markdown\"}|1.0"}));
  // The em dash is U+2014 between blanks.
  EXPECT_NE(query_text(*store, "SELECT description FROM pack WHERE pack_id = 'info_gathering'")->find(" \xE2\x80\x94 "),
            std::string::npos);
  // Both seeded packs must carry an ISO-8601 UTC timestamp with exactly three digits of
  // milliseconds and a trailing 'Z'.
  EXPECT_EQ(query_int(*store,
                      "SELECT COUNT(*) FROM pack WHERE created_at GLOB "
                      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"),
            2);

  EXPECT_EQ(query_int(*store, "PRAGMA user_version"), 1);
  EXPECT_EQ(query_text(*store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(*store, "PRAGMA foreign_keys"), 1);
  // busy_timeout is in milliseconds. The lock-wait test below relies on this five-second
  // allowance.
  EXPECT_EQ(query_int(*store, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(query_int(*store, "PRAGMA synchronous"), 1);  // NORMAL
  // A negative cache_size is a size in KiB rather than a page count, so -8000 means about 8000 KiB
  // whatever the page size.
  EXPECT_EQ(query_int(*store, "PRAGMA cache_size"), -8000);
  EXPECT_EQ(query_int(*store, "PRAGMA temp_store"), 2);  // MEMORY
}

TEST_F(StoreOpen, FolderAndFilesAreOwnerOnlyAndCloseOnExec) {
  auto store = EventStore::open(base);
  store->set_config("guardian_mode", "Observe");  // a write, so the WAL and shared-memory files exist

  // The data folder must be owner-only (0700) and every store file owner read/write only (0600).
  EXPECT_EQ(mode_of(base / "data"), 0700u);
  for (const char* name : {"ledger.db", "ledger.db-wal", "ledger.db-shm"}) {
    ASSERT_TRUE(fs::exists(base / "data" / name)) << name;
    EXPECT_EQ(mode_of(base / "data" / name), 0600u) << name;
  }

  int seen = 0;
  // Scans the process's open descriptors through /proc. Entries whose link cannot be read are
  // skipped.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec);
    // Matching on "ledger.db" catches the main file as well as its -wal and -shm side files.
    if (ec || target.string().find("ledger.db") == std::string::npos) continue;
    const int fd = std::stoi(entry.path().filename().string());
    // F_GETFD returns the descriptor flags, and FD_CLOEXEC must be set on every descriptor of the
    // store.
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0) << target;
    ++seen;
  }
  // At least three descriptors must be seen, one for each of the three files checked above.
  EXPECT_GE(seen, 3);
}

TEST_F(StoreOpen, WiderModesLeftByAnEarlierRunAreTightened) {
  // Creates the store, then releases it at once, so the files exist before their modes are
  // widened.
  EventStore::open(base).reset();
  ::chmod((base / "data").c_str(), 0755);
  ::chmod(db_path.c_str(), 0644);
  std::ofstream(db_path.string() + "-shm").put('\0');  // a stale side file
  ::chmod((db_path.string() + "-shm").c_str(), 0666);

  // Reopening must tighten the folder, the main file and the stale -shm file back to owner-only.
  auto store = EventStore::open(base);
  EXPECT_EQ(mode_of(base / "data"), 0700u);
  EXPECT_EQ(mode_of(db_path), 0600u);
  EXPECT_EQ(mode_of(db_path.string() + "-shm"), 0600u);
}

TEST_F(StoreOpen, ReopenKeepsChangedRowsAndDoesNotMigrateAgain) {
  {
    // Scoped so the first store is released before the second open.
    auto store = EventStore::open(base);
    store->set_config("guardian_mode", "Autonomous");
  }
  // The capture starts only after the first store is gone, so it holds just the reopen's lines.
  testing_support::LogCapture capture;
  auto store = EventStore::open(base);

  EXPECT_EQ(query_text(*store, "SELECT value FROM guardian_config WHERE key = 'guardian_mode'"), "Autonomous");
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM pack"), 2);
  EXPECT_FALSE(capture.contains("Schema migrated to v1"));
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Opening Event Store", "Schema migration check",
                                                          "SQLite integrity check passed", "Event Store ready"}));
  // Record 1 is "Schema migration check". A current_version of "1" shows the reopen found the
  // schema already in place.
  EXPECT_EQ(capture.records()[1].field("current_version"), "1");
}

// A write lock held by another process when the daemon starts makes the open wait, not fail at once.
TEST_F(StoreOpen, WaitsForALockHeldByAnotherConnection) {
  // Leaves a foreign table at the store's own path, so the store adopts this file and its
  // committed row can be checked later.
  write_raw_database(db_path, "CREATE TABLE other (x INTEGER)");
  auto holder = guardian_core::sqlite::Connection::open(db_path, SQLITE_OPEN_READWRITE);
  // BEGIN EXCLUSIVE keeps the write lock until the other thread commits 300 ms later, well inside
  // the 5000 ms busy_timeout.
  holder.execute_batch("BEGIN EXCLUSIVE; INSERT INTO other VALUES (1);");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.execute_batch("COMMIT");
  });

  std::shared_ptr<EventStore> store;
  // chain_of collects the error chain of anything the open throws. An empty chain means it
  // returned normally.
  const auto chain = chain_of([&] { store = EventStore::open(base); });
  release.join();
  EXPECT_TRUE(chain.empty()) << ::testing::PrintToString(chain);
  ASSERT_TRUE(store);
  // The row committed by the other connection is visible, so the open waited for the lock and then
  // used the same file.
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM other"), 1);
}

// One file or folder that may not serve as the store. An empty `chain` means the open must
// succeed.
struct BadFileCase {
  std::string name;
  std::function<void(const fs::path& base, const fs::path& db_path)> prepare;
  // The expected chain; an entry ending in "*" matches by prefix.
  std::vector<std::string> chain;
  // Checked on the raw file afterwards (after a failure) or on the opened store.
  std::function<void(const fs::path& db_path)> after;
};

// An entry ending in "*" is a starts-with test, via rfind(prefix, 0) == 0. "Failed to create data
// dir: *" accepts any text after the colon, and a lone "*" accepts anything. The size is asserted
// first so the loop never reads past `actual`.
void expect_chain(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!expected[i].empty() && expected[i].back() == '*') {
      EXPECT_EQ(actual[i].rfind(expected[i].substr(0, expected[i].size() - 1), 0), 0u) << actual[i];
    } else {
      EXPECT_EQ(actual[i], expected[i]);
    }
  }
}

std::int64_t raw_int(const fs::path& db_path, const std::string& sql) {
  auto db = guardian_core::sqlite::Connection::open(db_path, SQLITE_OPEN_READONLY);
  auto statement = db.prepare(sql);
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(statement.step());
  return statement.integer(0);
}

// Overwrites the first B-tree page of `index` with junk, leaving the schema page readable.
void corrupt_index_page(const fs::path& db_path, const std::string& index) {
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  {
    auto db = guardian_core::sqlite::Connection::open(db_path, SQLITE_OPEN_READONLY);
    // rootpage is the page number of the index's B-tree root, read from the schema table.
    auto root = db.prepare("SELECT rootpage FROM sqlite_schema WHERE name = ?1");
    root.bind(1, index);
    ASSERT_TRUE(root.step());
    page = root.integer(0);
    auto size = db.prepare("PRAGMA page_size");
    ASSERT_TRUE(size.step());
    page_size = size.integer(0);
  }
  // Page 1 holds the schema, so only pages after it are overwritten. The file stays openable and
  // the damage is left for the integrity check to find.
  ASSERT_GT(page, 1);
  std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
  // Pages are numbered from 1. With 4096-byte pages, page 5 starts at byte (5 - 1) * 4096 = 16384.
  file.seekp((page - 1) * page_size);
  // The whole page is replaced with a single repeated byte value.
  const std::string junk(static_cast<std::size_t>(page_size), '\x5a');
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  ASSERT_TRUE(file.good());
}

TEST_F(StoreOpen, FilesThatCannotServeAsTheStore) {
  const std::vector<BadFileCase> cases{
      {"data is a file",
       [](const fs::path& b, const fs::path&) {
         // A plain file named "data" stands where the store's folder should be.
         fs::create_directories(b);
         std::ofstream(b / "data") << "not a folder";
       },
       {"Failed to create data dir: *", "*"},
       nullptr},
      {"ledger.db is a folder",
       [](const fs::path&, const fs::path& db) { fs::create_directories(db); },
       {"Failed to open SQLite at *", "Is a directory (os error 21)"},
       nullptr},
      {"not an SQLite file",
       [](const fs::path&, const fs::path& db) {
         fs::create_directories(db.parent_path());
         std::ofstream(db) << std::string(8192, 'x');
       },
       {"Failed to set SQLite pragmas", "file is not a database"},
       nullptr},
      {"foreign table in the way: the schema is rolled back with its version",
       [](const fs::path&, const fs::path& db) { write_raw_database(db, "CREATE TABLE pack (pack_id TEXT)"); },
       {"Schema migration failed", "Failed to apply schema v1", "table pack has no column named name"},
       [](const fs::path& db) {
         // The failed migration leaves user_version at 0 and no agent table, so the schema and its
         // version were undone together.
         EXPECT_EQ(raw_int(db, "PRAGMA user_version"), 0);
         EXPECT_EQ(raw_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'agent'"), 0);
       }},
      {"corrupted index page",
       [](const fs::path& b, const fs::path& db) {
         {
           // A real store is opened first so the file has the full schema before rows are added.
           auto store = EventStore::open(b);
           store->with_connection([](guardian_core::sqlite::Connection& c) {
             c.execute_batch("BEGIN");
             auto insert = c.prepare(
                 "INSERT INTO incident (incident_id, type, severity, guardian_mode) VALUES (?1, ?2, 'low', 'Repair')");
             // All 400 inserts run in one transaction, and their long type values give
             // idx_incident_type real content to damage.
             for (int i = 0; i < 400; ++i) {
               insert.bind(1, "incident-" + std::to_string(i));
               insert.bind(2, "type-" + std::to_string(i % 7) + std::string(40, 't'));
               insert.execute();
               // reset() returns the statement to its start so the next bind and execute run it
               // again.
               insert.reset();
             }
             c.execute_batch("COMMIT");
           });
         }
         corrupt_index_page(db, "idx_incident_type");
       },
       {"Integrity check failed", "Database integrity check failed: *"},
       nullptr},
      {"user_version 7: left untouched",
       [](const fs::path&, const fs::path& db) { write_raw_database(db, "PRAGMA user_version = 7"); },
       {},
       [](const fs::path& db) {
         // A user_version above 1 must leave the file untouched: still version 7, and not a single
         // schema object added.
         EXPECT_EQ(raw_int(db, "PRAGMA user_version"), 7);
         EXPECT_EQ(raw_int(db, "SELECT COUNT(*) FROM sqlite_schema"), 0);
       }},
      {"version 1 made before any incident index of the agent: it gains the index and nothing else",
       [](const fs::path&, const fs::path& db) {
         // A version-1 file without the index of open incidents, missing one pack and one config
         // key. Only the index is added. The deleted seeds stay gone, leaving 1 pack and 4 config
         // rows.
         write_raw_database(db, std::string(guardian_core::schema::kSchemaV1) +
                                    "DROP INDEX idx_incident_open_by_agent;"
                                    "DELETE FROM pack WHERE pack_id = 'info_gathering';"
                                    "DELETE FROM guardian_config WHERE key = 'backup_git_enabled';"
                                    "PRAGMA user_version = 1;");
       },
       {},
       [](const fs::path& db) {
         EXPECT_EQ(schema_listing(db), fresh_schema_listing(db));
         EXPECT_NE(fleet_count_plan(db).find(kOpenIncidentsPlan), std::string::npos) << fleet_count_plan(db);
         EXPECT_EQ(raw_int(db, "PRAGMA user_version"), 1);
         EXPECT_EQ(raw_int(db, "SELECT COUNT(*) FROM pack"), 1);
         EXPECT_EQ(raw_int(db, "SELECT COUNT(*) FROM guardian_config"), 4);
       }},
      {"version 1 made with the composite incident index: the index of open incidents takes its place, rows kept",
       [](const fs::path&, const fs::path& db) {
         // The same as the case above, but with the composite index in place. It is replaced, and
         // the seeds stay as they were found.
         write_raw_database(db, schema_with_the_composite_incident_index() +
                                    "DELETE FROM pack WHERE pack_id = 'info_gathering';"
                                    "DELETE FROM guardian_config WHERE key = 'backup_git_enabled';"
                                    "PRAGMA user_version = 1;");
       },
       {},
       [](const fs::path& db) {
         expect_the_composite_index_replaced(db);
         EXPECT_EQ(raw_int(db, "PRAGMA user_version"), 1);
         EXPECT_EQ(raw_int(db, "SELECT COUNT(*) FROM pack"), 1);
         EXPECT_EQ(raw_int(db, "SELECT COUNT(*) FROM guardian_config"), 4);
       }},
      {"version 0 left part-way with the composite incident index: completed without it",
       [](const fs::path&, const fs::path& db) { write_raw_database(db, schema_with_the_composite_incident_index()); },
       {},
       [](const fs::path& db) {
         // A version-0 file that already has tables is completed to version 1 rather than
         // rejected.
         expect_the_composite_index_replaced(db);
         EXPECT_EQ(raw_int(db, "PRAGMA user_version"), 1);
       }},
      {"version 0 with the schema present: completed, rows kept",
       [](const fs::path&, const fs::path& db) {
         // The edited mode must survive completion, and both seeded packs remain without being
         // duplicated.
         write_raw_database(db, std::string(guardian_core::schema::kSchemaV1) +
                                    "UPDATE guardian_config SET value = 'Observe' WHERE key = 'guardian_mode';");
       },
       {},
       [](const fs::path& db) {
         EXPECT_EQ(raw_int(db, "PRAGMA user_version"), 1);
         EXPECT_EQ(raw_int(db, "SELECT COUNT(*) FROM guardian_config WHERE value = 'Observe'"), 1);
         EXPECT_EQ(raw_int(db, "SELECT COUNT(*) FROM pack"), 2);
       }},
  };

  // Each case gets its own home, so no case sees another's files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome case_home;
    const fs::path case_base = case_home.base_dir();
    const fs::path case_db = case_base / "data" / "ledger.db";
    c.prepare(case_base, case_db);

    testing_support::LogCapture capture;
    // Stays null if the open throws, which the next checks rely on.
    std::shared_ptr<EventStore> store;
    const auto chain = chain_of([&] { store = EventStore::open(case_base); });
    expect_chain(chain, c.chain);
    // A store exists exactly when the case expects no error chain.
    EXPECT_EQ(store != nullptr, c.chain.empty());
    if (c.chain.empty()) {
      EXPECT_TRUE(capture.contains("Event Store ready"));
    } else {
      EXPECT_FALSE(capture.contains("Event Store ready"));
    }
    // The store is released before `after` runs, so the raw checks open the file without it.
    store.reset();
    if (c.after) c.after(case_db);
  }
}

TEST_F(StoreOpen, FailedIntegrityCheckLogsTheResult) {
  {
    auto store = EventStore::open(base);
    // 300 incidents whose types are 60 copies of one letter, cycling through 'a' to 'z' (i = 27
    // gives 'b'). This fills idx_incident_type before its root page is damaged.
    for (int i = 0; i < 300; ++i) {
      store->insert_incident({.incident_id = "i" + std::to_string(i), .type = std::string(60, 'a' + i % 26)});
    }
  }
  corrupt_index_page(db_path, "idx_incident_type");
  testing_support::LogCapture capture;
  const auto chain = chain_of([&] { EventStore::open(base); });
  // Two entries: the wrapper message and the integrity check's detail.
  ASSERT_EQ(chain.size(), 2u);
  const auto records = capture.records();
  const auto failed = std::find_if(records.begin(), records.end(),
                                   [](const auto& r) { return r.message == "SQLite integrity check FAILED"; });
  ASSERT_NE(failed, records.end());
  EXPECT_EQ(failed->level, Level::Error);
  EXPECT_EQ(failed->target, "guardian_core::store::integrity");
  EXPECT_FALSE(failed->field("result").empty());
  // The chain's second entry must embed the very result text that was logged with the error.
  EXPECT_EQ(chain[1], "Database integrity check failed: " + failed->field("result"));
}

// What the schema itself refuses.
TEST_F(StoreOpen, SchemaEnforcesForeignKeysAndColumnTypes) {
  auto store = EventStore::open(base);
  struct Refused {
    std::string sql;
    int code;
    std::string message;
  };
  const std::vector<Refused> refused{
      {"INSERT INTO session (session_id, agent_id, type) VALUES ('s1', 'nobody', 'main')", SQLITE_CONSTRAINT_FOREIGNKEY,
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO effect (effect_id, task_id, type) VALUES ('e1', 'no-task', 'x')", SQLITE_CONSTRAINT_FOREIGNKEY,
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO agent (agent_id, name, workspace_path, token_budget) VALUES ('a', 'A', '/w', 'lots')",
       SQLITE_CONSTRAINT_DATATYPE, "cannot store TEXT value in INTEGER column agent.token_budget"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.sql);
    try {
      store_testing::exec(*store, r.sql);
      // Reached only if the statement ran without throwing.
      ADD_FAILURE() << "accepted";
    } catch (const guardian_core::sqlite::Error& e) {
      // `code()` must be the extended result code, not just SQLITE_CONSTRAINT.
      EXPECT_EQ(e.code(), r.code);
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
}

}  // namespace
