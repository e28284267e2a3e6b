/*
 * Picks the data directory from the environment and, when the first variable is set, first brings
 * files of an older layout into it. Every such call checks whether the move is due; a seed or
 * store at the new location, such as one moved earlier, stops it. Failures along the way are
 * ignored and a path is still returned.
 */
#include "corvane_node/data_dir.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "corvane_node/files.hpp"
#include "corvane_node/texts.hpp"

namespace corvane_node {
namespace {

namespace fs = std::filesystem;

// Status lookups that fail count as "no such entry"; kinds follow symbolic links.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void move_older_layout(const fs::path& old_dir, const fs::path& new_dir) {
  const fs::path seed(texts::kSeedFile);
  const fs::path store(texts::kStoreFile);
  // Any kind of entry blocks the move at the new place, but only a regular file can cause it at
  // the old one.
  const bool due = !entry_exists(new_dir / seed) && !entry_exists(new_dir / store) &&
                   (is_file(old_dir / seed) || is_file(old_dir / store));
  if (!due) return;

  std::error_code ignored;
  fs::create_directories(new_dir, ignored);
  // Each entry on its own: one that cannot move never keeps the others where they are.
  for (std::string_view name : texts::kMovedFiles) {
    const fs::path from = old_dir / name;
    const fs::path to = new_dir / name;
    if (!is_file(from)) continue;
    // Rename fails across file systems; the copy then leaves the source in place.
    if (::rename(from.c_str(), to.c_str()) == 0) continue;
    (void)files::copy_file(from, to);
  }
  for (std::string_view name : texts::kMovedDirs) {
    const fs::path from = old_dir / name;
    const fs::path to = new_dir / name;
    if (!is_dir(from) || is_dir(to)) continue;
    (void)::rename(from.c_str(), to.c_str());
  }
}

}  // namespace

fs::path default_data_dir() {
  // A variable set to an empty string still counts, giving a relative path.
  if (const char* local = std::getenv(std::string(texts::kLocalAppDataVar).c_str())) {
    const fs::path old_dir = fs::path(local) / texts::kVendorDir;
    const fs::path new_dir = old_dir / texts::kDataDir;
    move_older_layout(old_dir, new_dir);
    return new_dir;
  }
  if (const char* home = std::getenv(std::string(texts::kHomeVar).c_str())) {
    return fs::path(home) / texts::kHomeDataDir;
  }
  return fs::path(texts::kHomeDataDir);
}

}  // namespace corvane_node
