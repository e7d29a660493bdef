// A thin RAII layer over the SQLite C API for the event store: one connection, prepared statements with
// numbered parameters (absent optional values bind as NULL) and column reads that follow the storage type
// strictly — a NULL or a value of another type is an error, never a silent 0 or "". The one loosening is that a
// real read also accepts an INTEGER value, converted.
//
// REQUIRES: external synchronization. A connection and its statements are used by one thread at a time (the
// event store holds its lock around every use), and every statement ends before its connection.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guardian_core/util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace guardian_core::sqlite {

// An SQLite failure; the message is SQLite's own text ("FOREIGN KEY constraint failed").
class Error : public guardian_core::Error {
 public:
  Error(const std::string& message, int code) : guardian_core::Error(message), code_(code) {}
  // The extended result code (SQLITE_CONSTRAINT_FOREIGNKEY, SQLITE_NOTADB …).
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Statement;
struct StatementCache;

class Connection {
 public:
  // Opens with sqlite3_open_v2 and the given SQLITE_OPEN_* flags; throws sqlite::Error.
  static Connection open(const std::filesystem::path& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of `sql` in turn (sqlite3_exec); rows are discarded. Throws sqlite::Error at the
  // first failing statement; the ones before it stay done.
  void execute_batch(std::string_view sql);
  // Throws sqlite::Error when `sql` does not compile.
  Statement prepare(std::string_view sql);
  // `prepare` for SQL the program runs again and again: the statement is compiled on the first call and kept
  // with the connection, later calls hand the same one back, reset and with nothing bound. When the returned
  // Statement ends it is reset and unbound again (so it holds no read open) and goes back to the cache. While
  // it is still in use a second call for the same text compiles a fresh one. For fixed texts of the program
  // only, never a text built per call. Throws sqlite::Error when `sql` does not compile.
  Statement cached(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const noexcept;
  // Rows changed by every INSERT, UPDATE or DELETE since the connection opened, those of triggers included.
  std::int64_t total_changes() const noexcept;

  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db);
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2 …). Texts are copied.
  template <std::integral T>
  void bind(int index, T value) {
    bind_int64(index, static_cast<std::int64_t>(value));
  }
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  void bind(int index, std::nullopt_t);
  template <typename T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind(index, std::nullopt);
    }
  }

  // Advances to the next row: true while there is one, false when done. Throws sqlite::Error.
  bool step();
  // Steps until done and returns the number of rows changed.
  std::int64_t execute();
  // Back to before the first row, bindings kept.
  void reset() noexcept;

  // Strict reads of the current row (columns numbered from 0). A NULL or another storage type throws
  // guardian_core::Error("Invalid column type Null at index: 9, name: token_used").
  std::string text(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;  // INTEGER accepted
  std::optional<std::string> optional_text(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;
  std::optional<double> optional_real(int column) const;
  bool is_null(int column) const noexcept;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* lent = nullptr) noexcept : db_(db), stmt_(stmt), lent_(lent) {}
  void bind_int64(int index, std::int64_t value);
  [[noreturn]] void type_error(int column, int actual) const;
  // Finalizes an own statement, or hands a cached one back to its connection.
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* lent_ = nullptr;  // the cache's "in use" mark of a cached statement; null for an own one
};

// A transaction that rolls back unless committed. Immediate takes the write lock at once (BEGIN IMMEDIATE), so
// the busy timeout covers the wait for it; Savepoint nests inside a caller's transaction.
class Transaction {
 public:
  enum class Kind { Immediate, Savepoint };

  // Throws sqlite::Error when the transaction cannot begin.
  Transaction(Connection& connection, Kind kind);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Throws sqlite::Error; the transaction is rolled back then.
  void commit();

 private:
  Connection& connection_;
  Kind kind_;
  bool open_ = true;
};

}  // namespace guardian_core::sqlite
