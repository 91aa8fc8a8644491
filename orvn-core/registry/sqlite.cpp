#include "registry/sqlite.hpp"

#include <sqlite3.h>

namespace orvn::sql {

namespace {

int primary_code(int rc) { return rc & 0xff; }

Failure failure_of(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Failure{primary_code(rc), text != nullptr ? text : ""};
}

}  // namespace

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
}

void Statement::bind_one(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

void Statement::bind_one(int index, std::string_view value) {
  // The 64-bit form, so that a text longer than an int can hold is refused, not cut short.
  note_bind(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
}

Outcome<bool> Statement::step() {
  if (bind_error_ != SQLITE_OK) return std::unexpected(failure_of(db_, bind_error_));
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure_of(db_, rc));
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  bind_error_ = SQLITE_OK;
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

std::string Statement::text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (bytes == nullptr) return {};
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Outcome<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection connection(db);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(db, rc));
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  return connection;
}

Outcome<std::string> Connection::image() {
  // One read transaction over the whole copy: a commit of another connection
  // waits for its end (and a hot journal is rolled back by its first read).
  if (auto begun = exec("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
  auto copied = [&]() -> Outcome<std::string> {
    auto count = prepare("PRAGMA page_count");
    if (!count) return std::unexpected(std::move(count.error()));
    auto row = count->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // An empty file is an empty database; serializing one would give it a first page.
    if (!*row || count->integer(0) == 0) return std::string();
    // Read through the pager within the transaction: the file's bytes, as one committed state.
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(db_.get(), "main", &size, 0);
    if (bytes == nullptr) return std::unexpected(failure_of(nullptr, SQLITE_NOMEM));
    std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    sqlite3_free(bytes);
    return out;
  }();
  if (in_transaction()) (void)exec("COMMIT");
  return copied;
}

Outcome<void> Connection::exec(const char* sql) {
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(db_.get(), rc));
  return {};
}

Outcome<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt,
                                    nullptr);
  Statement statement(stmt, db_.get());
  if (rc != SQLITE_OK) return std::unexpected(failure_of(db_.get(), rc));
  return statement;
}

void Connection::set_busy_timeout(int milliseconds) {
  sqlite3_busy_timeout(db_.get(), milliseconds);
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

bool Connection::read_only(const char* schema) const { return sqlite3_db_readonly(db_.get(), schema) == 1; }

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_.get());
}

}  // namespace orvn::sql
