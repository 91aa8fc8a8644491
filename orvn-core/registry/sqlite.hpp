// A thin owner of SQLite handles. Statements take every value through bound
// parameters, so no outside text ever becomes part of the SQL that runs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace orvn::sql {

// A failed SQLite call: the primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
// and the library's own wording of the error.
struct Failure {
  int code = 0;
  std::string text;
};

template <class T>
using Outcome = std::expected<T, Failure>;

class Statement {
 public:
  // Binds ?1, ?2, ... in order. A value SQLite refuses is reported by the next step().
  template <class... Values>
  Statement& bind(const Values&... values) {
    int index = 0;
    (bind_one(++index, values), ...);
    return *this;
  }

  // True while a row is ready, false once the statement is done.
  Outcome<bool> step();
  // Makes the statement ready to run again, keeping it compiled; bindings are replaced by bind().
  void reset();

  std::int64_t integer(int column) const;
  // A NULL value reads as the empty text.
  std::string text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}

  void bind_one(int index, std::int64_t value);
  void bind_one(int index, std::string_view value);
  void bind_one(int index, const std::string& value) { bind_one(index, std::string_view(value)); }
  void note_bind(int rc);

  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  sqlite3* db_;
  int bind_error_ = 0;
};

class Connection {
 public:
  // sqlite3_open_v2 with exactly `flags`; on failure the half-open handle is
  // closed. A database file may come from anywhere (a backup archive): no
  // constraint, default or trigger of its schema can hand SQLite the address
  // of a tokenizer to call (the two-argument fts3_tokenizer is off).
  static Outcome<Connection> open(const std::string& path, int flags);

  // Runs one or more statements that carry no values (pragmas, schema, transaction control).
  Outcome<void> exec(const char* sql);
  Outcome<Statement> prepare(std::string_view sql);

  // The main database file's bytes as they stand at one committed state: its
  // pages read within one read transaction, so no other connection's commit
  // falls between two of them, as it can between the reads of a plain copy
  // of the file. A hot journal is rolled back first where the connection may
  // write; with a write-ahead log, its committed pages are in the copy.
  Outcome<std::string> image();

  void set_busy_timeout(int milliseconds);
  bool in_transaction() const;
  // SQLite may open a file read-only even when asked for read-write (a write-protected file).
  bool read_only(const char* schema = "main") const;
  std::int64_t last_insert_rowid() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  struct Close {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace orvn::sql
