/*
 * Checks which path is chosen for each environment, and which files end up where when an older
 * layout is found. The environment is overridden for one scope at a time and files live in
 * temporary directories. The migration tests share a fixture: each lays out the old and new
 * directories, makes the call, then inspects both sides.
 */
#include "corvane_node/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvane_node/test_support.hpp"

namespace corvane_node {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

TEST(DefaultDataDir, ChoosesByEnvironment) {
  TempDir home;
  {
    // Set but empty is not the same as unset: HOME is ignored and the result is relative to the
    // working directory.
    ScopedEnv local("LOCALAPPDATA", "");
    ScopedEnv h("HOME", home.path().string());
    EXPECT_EQ(default_data_dir(), fs::path("Corvane") / "Data");
  }
  {
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv h("HOME", home.path().string());
    EXPECT_EQ(default_data_dir(), home.path() / ".corvane");
    EXPECT_TRUE(fs::is_empty(home.path()));  // nothing created or moved
  }
  {
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    // Joining an empty path with ".corvane" gives the same relative path as the final fallback, so
    // this case and the next agree by different routes.
    ScopedEnv h("HOME", "");
    EXPECT_EQ(default_data_dir(), fs::path(".corvane"));
  }
  {
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv h("HOME", std::nullopt);
    EXPECT_EQ(default_data_dir(), fs::path(".corvane"));
  }
}

// Points LOCALAPPDATA at a temporary root with the old directory present and the new one absent,
// so a test that needs the new one creates it first.
class OlderLayout : public ::testing::Test {
 protected:
  OlderLayout()
      : local_("LOCALAPPDATA", root_.path().string()),
        old_(root_.path() / "Corvane"),
        new_(old_ / "Data") {
    fs::create_directories(old_);
  }

  fs::path run() { return default_data_dir(); }

  // Members are initialised in this order: root_ must come before local_ and old_, and old_ before
  // new_, which is built from it.
  TempDir root_;
  ScopedEnv local_;
  fs::path old_;
  fs::path new_;
};

TEST_F(OlderLayout, MovesEveryEntryOnceAndLeavesOthers) {
  for (const char* name : {"identity.seed", "state.sqlite", "state.sqlite-wal", "state.sqlite-shm",
                           "config.json", "session.token", "lease.id", "unrelated.txt"}) {
    // Each file holds its own name, so reading it after the move shows that the right content
    // arrived under the right name.
    write_text(old_ / name, name);
  }
  fs::create_directories(old_ / "logs");
  write_text(old_ / "logs" / "node.jsonl", "line");
  fs::create_directories(old_ / "models" / "m");

  EXPECT_EQ(run(), new_);
  for (const char* name : {"identity.seed", "state.sqlite", "state.sqlite-wal", "state.sqlite-shm",
                           "config.json", "session.token", "lease.id"}) {
    EXPECT_EQ(read_text(new_ / name), name);
    EXPECT_FALSE(fs::exists(old_ / name)) << name;
  }
  EXPECT_EQ(read_text(new_ / "logs" / "node.jsonl"), "line");
  EXPECT_TRUE(fs::is_directory(new_ / "models" / "m"));
  // Only listed names are moved, so a file outside the list stays behind.
  EXPECT_TRUE(fs::exists(old_ / "unrelated.txt"));
  EXPECT_FALSE(fs::exists(new_ / "unrelated.txt"));

  // Not due again: a later older file stays where it is.
  write_text(old_ / "config.json", "later");
  // The seed and store now at the new location stop a second move, which would otherwise replace
  // the newer config.json.
  EXPECT_EQ(run(), new_);
  EXPECT_EQ(read_text(old_ / "config.json"), "later");
  EXPECT_EQ(read_text(new_ / "config.json"), "config.json");
}

TEST_F(OlderLayout, StoreAloneAtTheOlderLocationMakesTheMoveDue) {
  // No seed exists on either side; one of the two files is enough.
  write_text(old_ / "state.sqlite", "db");
  EXPECT_EQ(run(), new_);
  EXPECT_EQ(read_text(new_ / "state.sqlite"), "db");
}

TEST_F(OlderLayout, NewStoreBlocksTheMove) {
  fs::create_directories(new_);
  // The store alone blocks everything, even though the new location has no seed and the old one
  // does.
  write_text(new_ / "state.sqlite", "new");
  write_text(old_ / "identity.seed", "old seed");
  EXPECT_EQ(run(), new_);
  EXPECT_EQ(read_text(old_ / "identity.seed"), "old seed");
  EXPECT_FALSE(fs::exists(new_ / "identity.seed"));
}

TEST_F(OlderLayout, NewSeedOfAnyKindBlocksTheMove) {
  // A directory is enough here, because the new side is tested for existence and not for a regular
  // file.
  fs::create_directories(new_ / "identity.seed");
  write_text(old_ / "state.sqlite", "old");
  EXPECT_EQ(run(), new_);
  EXPECT_EQ(read_text(old_ / "state.sqlite"), "old");
}

TEST_F(OlderLayout, OlderSeedThatIsADirectoryIsNoReasonToMove) {
  fs::create_directories(old_ / "identity.seed");
  write_text(old_ / "config.json", "{}");
  EXPECT_EQ(run(), new_);
  // The new directory is created only once a move is due, so its absence shows that the check
  // returned early.
  EXPECT_FALSE(fs::exists(new_));
  EXPECT_TRUE(fs::exists(old_ / "config.json"));
}

TEST_F(OlderLayout, ExistingNewLogsDirectoryKeepsTheOlderOne) {
  write_text(old_ / "identity.seed", "seed");
  fs::create_directories(old_ / "logs");
  write_text(old_ / "logs" / "old.jsonl", "old");
  // The directories are not merged: an existing target makes the move skip the older one, while
  // files are still handled.
  fs::create_directories(new_ / "logs");
  EXPECT_EQ(run(), new_);
  EXPECT_EQ(read_text(old_ / "logs" / "old.jsonl"), "old");
  EXPECT_FALSE(fs::exists(new_ / "logs" / "old.jsonl"));
  EXPECT_EQ(read_text(new_ / "identity.seed"), "seed");
}

TEST_F(OlderLayout, SymbolicLinksAreFollowedForTheKindTest) {
  write_text(root_.path() / "real.seed", "linked");
  // This link leads to a regular file, so it both makes the move due and is moved itself; the
  // dangling one below fails the same test and stays.
  fs::create_symlink(root_.path() / "real.seed", old_ / "identity.seed");
  fs::create_symlink(root_.path() / "nowhere", old_ / "config.json");
  EXPECT_EQ(run(), new_);
  EXPECT_EQ(read_text(new_ / "identity.seed"), "linked");
  EXPECT_TRUE(fs::is_symlink(old_ / "config.json"));  // a dangling link is no regular file
}

TEST_F(OlderLayout, FailedRenameCopiesTheFileAndKeepsTheSource) {
  // "Data" as a link into another file system makes every rename fail with EXDEV.
  const fs::path other_base = "/dev/shm";
  struct stat a {
  }, b{};
  // Equal device numbers mean one file system, where rename would succeed and the copy path would
  // not run.
  if (::stat(other_base.c_str(), &a) != 0 || ::stat(root_.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to cross";
  }
  TempDir other(other_base);
  fs::create_directory_symlink(other.path(), new_);
  // The 32 bytes and the 0600 mode are both compared after the copy, so content and permissions
  // must survive it.
  write_text(old_ / "identity.seed", std::string(32, 'k'));
  ::chmod((old_ / "identity.seed").c_str(), 0600);
  write_text(old_ / "config.json", "{}");
  fs::create_directories(old_ / "logs");

  EXPECT_EQ(run(), new_);
  EXPECT_EQ(read_text(new_ / "identity.seed"), std::string(32, 'k'));
  // Unlike a rename, the copy leaves the older file where it was.
  EXPECT_EQ(read_text(old_ / "identity.seed"), std::string(32, 'k'));
  EXPECT_EQ(fs::status(new_ / "identity.seed").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_text(new_ / "config.json"), "{}");
  EXPECT_TRUE(fs::exists(old_ / "config.json"));
  // Directories are only renamed, never copied.
  EXPECT_TRUE(fs::is_directory(old_ / "logs"));
  EXPECT_FALSE(fs::exists(new_ / "logs"));
  // No staging file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(other.path())) ++entries;
  // The two entries are the copied seed and config.json; new_ is a link, so they are counted in
  // the directory it leads to.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace corvane_node
