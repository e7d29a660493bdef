// The SQLite layer's statement cache: one compiled statement per text, handed out clean, handed back without an
// open read, and safe when the same text is needed twice at once or after a failed run.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "guardian_core/store/sqlite.hpp"
#include "temp_dir.hpp"

namespace {

using guardian_core::sqlite::Connection;
using guardian_core::sqlite::Statement;

class StatementCache : public ::testing::Test {
 protected:
  void SetUp() override {
    db.execute_batch(
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT);"
        "INSERT INTO item VALUES (1, 'a'), (2, 'b'), (3, 'c');");
  }

  // Statements the connection holds compiled, and how many of them are part-way through a run (holding a read).
  std::pair<int, int> statements() const {
    int all = 0;
    int busy = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(db.handle(), s)) {
      ++all;
      if (sqlite3_stmt_busy(s) != 0) ++busy;
    }
    return {all, busy};
  }

  std::vector<std::string> names(Statement& statement) {
    std::vector<std::string> out;
    while (statement.step()) out.push_back(statement.text(0));
    return out;
  }

  testing_support::TempDir dir;
  Connection db = Connection::open(dir.path / "cache.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
};

TEST_F(StatementCache, CompilesEachTextOnceAndHandsItBackClean) {
  constexpr const char* kSelect = "SELECT name FROM item WHERE id = ?1 OR ?1 IS NULL ORDER BY id";
  {
    auto first = db.cached(kSelect);
    first.bind(1, 2);
    ASSERT_TRUE(first.step());  // left part-way, holding its read
    EXPECT_EQ(first.text(0), "b");
    EXPECT_EQ(statements(), std::make_pair(1, 1));
  }
  // Handed back: no read open, and the value bound by the earlier use is gone.
  EXPECT_EQ(statements(), std::make_pair(1, 0));
  for (int i = 0; i < 3; ++i) {
    auto again = db.cached(kSelect);
    EXPECT_EQ(names(again), (std::vector<std::string>{"a", "b", "c"}));
  }
  EXPECT_EQ(statements(), std::make_pair(1, 0));

  // The cache moves with its connection.
  Connection moved = std::move(db);
  auto after_move = moved.cached(kSelect);
  after_move.bind(1, 3);
  EXPECT_EQ(names(after_move), (std::vector<std::string>{"c"}));
  db = std::move(moved);
}

TEST_F(StatementCache, TheSameTextInUseTwiceRunsSideBySide) {
  constexpr const char* kAll = "SELECT name FROM item ORDER BY id";
  auto outer = db.cached(kAll);
  std::vector<std::string> seen;
  while (outer.step()) {
    seen.push_back(outer.text(0));
    auto inner = db.cached(kAll);  // the cached one is out: a second, own statement
    EXPECT_EQ(names(inner), (std::vector<std::string>{"a", "b", "c"}));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(StatementCache, FailuresLeaveTheCacheUsable) {
  constexpr const char* kInsert = "INSERT INTO item (id, name) VALUES (?1, ?2)";
  {
    auto duplicate = db.cached(kInsert);
    duplicate.bind(1, 1);
    duplicate.bind(2, "again");
    EXPECT_THROW(duplicate.execute(), guardian_core::sqlite::Error);
  }
  {
    auto fresh = db.cached(kInsert);
    fresh.bind(1, 4);
    fresh.bind(2, "d");
    EXPECT_EQ(fresh.execute(), 1);
  }
  EXPECT_THROW(db.cached("SELECT nothing FROM nowhere"), guardian_core::sqlite::Error);
  auto all = db.cached("SELECT name FROM item ORDER BY id");
  EXPECT_EQ(names(all), (std::vector<std::string>{"a", "b", "c", "d"}));

  // A transaction rolled back through the cached ROLLBACK leaves nothing behind.
  {
    guardian_core::sqlite::Transaction transaction(db, guardian_core::sqlite::Transaction::Kind::Immediate);
    auto insert = db.cached(kInsert);
    insert.bind(1, 5);
    insert.bind(2, "e");
    insert.execute();
  }
  auto count = db.cached("SELECT COUNT(*) FROM item");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), 4);
}

}  // namespace
