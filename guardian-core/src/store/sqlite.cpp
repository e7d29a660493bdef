#include "guardian_core/store/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace guardian_core::sqlite {
namespace {

[[noreturn]] void throw_last(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  throw Error(message != nullptr ? message : sqlite3_errstr(rc), code);
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

int checked_length(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw Error("string or blob too big", SQLITE_TOOBIG);
  return static_cast<int>(sql.size());
}

// Far more than the program's own fixed texts; a text beyond it is compiled per use rather than kept.
constexpr std::size_t kMaxCachedStatements = 256;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace

// The compiled statements of one connection by their SQL text. Map nodes never move, so the "in use" marks the
// lent statements point at stay put, also when the connection itself is moved.
struct StatementCache {
  struct Slot {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> slots;

  void finalize_all() noexcept {
    for (auto& [sql, slot] : slots) sqlite3_finalize(slot.stmt);
    slots.clear();
  }
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection Connection::open(const std::filesystem::path& path, int flags) {
  // SQLite counts every allocation it makes under one process-wide lock, for sqlite3_memory_used() and its
  // kin, which nothing here asks for. The count can be turned off only before the library starts.
  static const int memory_status_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memory_status_off;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection connection(db);  // closes the handle SQLite returns even on failure
  if (rc != SQLITE_OK) throw_last(db, rc);
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (cache_) cache_->finalize_all();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec wants a NUL-terminated text.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string owned = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw Error(owned, sqlite3_extended_errcode(db_));
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), checked_length(sql), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw_last(db_, rc);
  }
  if (stmt == nullptr) throw Error("empty statement", SQLITE_MISUSE);
  return Statement(db_, stmt);
}

Statement Connection::cached(std::string_view sql) {
  auto found = cache_->slots.find(sql);
  if (found == cache_->slots.end()) {
    if (cache_->slots.size() >= kMaxCachedStatements) return prepare(sql);
    Statement fresh = prepare(sql);
    found = cache_->slots.emplace(std::string(sql), StatementCache::Slot{std::exchange(fresh.stmt_, nullptr)}).first;
  } else if (found->second.lent) {
    return prepare(sql);
  }
  found->second.lent = true;
  return Statement(db_, found->second.stmt, &found->second.lent);
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

std::int64_t Connection::total_changes() const noexcept { return sqlite3_total_changes64(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    lent_ = std::exchange(other.lent_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (lent_ == nullptr) {
    sqlite3_finalize(stmt_);
  } else if (stmt_ != nullptr) {
    // Ends any read the statement still holds open, and leaves no value of this use behind for the next.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
  }
  stmt_ = nullptr;
  lent_ = nullptr;
}

void Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw_last(db_, rc);
}

void Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) throw_last(db_, rc);
}

void Statement::bind(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw_last(db_, rc);
}

void Statement::bind(int index, std::nullopt_t) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw_last(db_, rc);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Leave the statement ready for another run; the error text stays on the connection until the next call.
  Error error(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
  sqlite3_reset(stmt_);
  throw error;
}

std::int64_t Statement::execute() {
  while (step()) {
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() noexcept { sqlite3_reset(stmt_); }

void Statement::type_error(int column, int actual) const {
  const char* name = sqlite3_column_name(stmt_, column);
  throw guardian_core::Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(actual), column,
                                         name != nullptr ? name : "?"));
}

bool Statement::is_null(int column) const noexcept { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<std::string> Statement::optional_text(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) type_error(column, type);
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) type_error(column, type);
  return sqlite3_column_int64(stmt_, column);
}

std::optional<double> Statement::optional_real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  if (type != SQLITE_FLOAT) type_error(column, type);
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::text(int column) const {
  auto value = optional_text(column);
  if (!value) type_error(column, SQLITE_NULL);
  return std::move(*value);
}

std::int64_t Statement::integer(int column) const {
  auto value = optional_integer(column);
  if (!value) type_error(column, SQLITE_NULL);
  return *value;
}

double Statement::real(int column) const {
  auto value = optional_real(column);
  if (!value) type_error(column, SQLITE_NULL);
  return *value;
}

// Transactions frame every batch of writes, so their statements are cached like any other hot SQL.
Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection), kind_(kind) {
  connection_.cached(kind_ == Kind::Immediate ? "BEGIN IMMEDIATE" : "SAVEPOINT store_tx").execute();
}

Transaction::~Transaction() {
  if (!open_) return;
  // Rolling back cannot be reported from here; SQLite ends the transaction itself if it fails (the connection
  // returns to autocommit on close at the latest).
  try {
    if (kind_ == Kind::Immediate) {
      connection_.cached("ROLLBACK").execute();
    } else {
      connection_.cached("ROLLBACK TO store_tx").execute();
      connection_.cached("RELEASE store_tx").execute();
    }
  } catch (...) {
  }
}

void Transaction::commit() {
  connection_.cached(kind_ == Kind::Immediate ? "COMMIT" : "RELEASE store_tx").execute();
  open_ = false;
}

}  // namespace guardian_core::sqlite
