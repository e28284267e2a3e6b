#pragma once

// Test helpers: a temporary directory and a raw connection for building and inspecting files.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane_store/sqlite.hpp"

namespace corvane_store::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-store-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A plain connection, the way another process would see the file.
inline sqlite::Connection raw_open(const std::filesystem::path& path) {
  auto connection =
      sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!connection) {
    throw std::runtime_error(connection.error().to_string());
  }
  return std::move(*connection);
}

inline void raw_exec(sqlite::Connection& connection, const std::string& sql) {
  auto ok = connection.exec(sql);
  if (!ok) {
    throw std::runtime_error(ok.error().to_string() + " in: " + sql);
  }
}

// Every row of a query, each column rendered as text ("NULL" for a null).
inline std::vector<std::vector<std::string>> raw_rows(sqlite::Connection& connection,
                                                      const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(connection.handle()));
  }
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back("NULL");
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

inline std::string raw_scalar(sqlite::Connection& connection, const std::string& sql) {
  auto rows = raw_rows(connection, sql);
  return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
}

inline std::string user_version(const std::filesystem::path& path) {
  auto connection = raw_open(path);
  return raw_scalar(connection, "PRAGMA user_version");
}

// Names of the tables in the file, sorted.
inline std::vector<std::string> table_names(const std::filesystem::path& path) {
  auto connection = raw_open(path);
  std::vector<std::string> names;
  for (auto& row :
       raw_rows(connection, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    names.push_back(row[0]);
  }
  return names;
}

// Matches the store's time text: UTC, "Z", a fraction only when not zero, no trailing zero.
inline constexpr const char* kTimeTextPattern =
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{0,8}[1-9])?Z$";

}  // namespace corvane_store::testing
