/*
 * Tests the identity seed file on a real temporary directory: creation, reloading, refusal of bad
 * files, and several threads racing to create it. The fixture pairs the directory with in-memory
 * telemetry, so a test can compare the returned identity, the files on disk and the logged events.
 * Failure cases also check what must not happen, such as a changed file or a logged event. The
 * last test exercises the staged file write on its own, since the seed code relies on its refusal
 * to overwrite.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "corvane_node/data_dir.hpp"
#include "corvane_node/files.hpp"
#include "corvane_node/test_support.hpp"
#include "corvane_telemetry/telemetry.hpp"

namespace corvane_node {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

class Seed : public ::testing::Test {
 protected:
  Seed() {
    auto [telemetry, ring] = corvane_telemetry::Telemetry::memory();
    telemetry_ = std::move(telemetry);
    ring_ = std::move(ring);
  }

  // Returns the event names in log order and, on the way, expects each line to be at info level
  // and to name the seed file. The offset 9 is the length of the searched text "event":" with its
  // quotes, so the substring starts at the name itself.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& line : ring_->lines()) {
      EXPECT_NE(line.find(R"("level":"info")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"("file":"identity.seed")"), std::string::npos) << line;
      const auto start = line.find(R"("event":")");
      out.push_back(line.substr(start + 9, line.find('"', start + 9) - start - 9));
    }
    return out;
  }

  // Counts the directory's entries, so that a leftover staging file shows up as a second one.
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++n;
    return n;
  }

  TempDir dir_;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry_;
  std::shared_ptr<corvane_telemetry::MemSink> ring_;
};

TEST_F(Seed, MissingSeedIsCreatedPrivateAndLoadedAgain) {
  const mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
  auto created = load_or_create_identity(dir_.path(), *telemetry_);
  ::umask(old_mask);
  ASSERT_TRUE(created) << created.error().to_string();

  const fs::path file = dir_.path() / "identity.seed";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask 07777 keeps the set-id and sticky bits as well, so those must be clear too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  const std::string bytes = read_text(file);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            std::vector<std::uint8_t>(created->seed_bytes().begin(), created->seed_bytes().end()));
  EXPECT_EQ(entries(), 1u);  // no staging file left

  auto loaded = load_or_create_identity(dir_.path(), *telemetry_);
  ASSERT_TRUE(loaded);
  // Equal public keys show that the second call read the stored seed and did not generate a new
  // one.
  EXPECT_EQ(loaded->public_key(), created->public_key());
  EXPECT_EQ(events(), (std::vector<std::string>{"identity.created", "identity.loaded"}));
}

TEST_F(Seed, WrongLengthIsRefusedWithItsSizeAndLeftAlone) {
  // 31 and 33 sit on either side of the accepted length, and 5000 is larger than the reader's
  // 4096-byte buffer, so its size must be summed over more than one read.
  for (std::size_t size : {0u, 31u, 33u, 5000u}) {
    const fs::path file = dir_.path() / "identity.seed";
    const std::string content(size, 'x');
    write_text(file, content);
    auto result = load_or_create_identity(dir_.path(), *telemetry_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              fmt::format("io error: {} has {} bytes; expected exactly 32 \u2014 move it aside to "
                          "re-enroll",
                          file.string(), size));
    EXPECT_EQ(result.error().kind(), NodeError::Kind::Io);
    EXPECT_EQ(read_text(file), content);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(Seed, UnreadableSeedIsAnIoErrorAndNothingIsCreated) {
  // A directory can be opened read-only, but reading from it fails with EISDIR, so this reaches
  // the read error path and not the open one.
  fs::create_directories(dir_.path() / "identity.seed");
  auto result = load_or_create_identity(dir_.path(), *telemetry_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            fmt::format("io error: {}: Is a directory", (dir_.path() / "identity.seed").string()));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "identity.seed"));
  EXPECT_TRUE(events().empty());
}

TEST_F(Seed, MissingDirectoryFailsWithoutLeavingAnything) {
  // The seed read reports ENOENT just as for a first start, so creation is tried, and it is the
  // write that fails. The parent directory must not be made as a side effect.
  const fs::path missing = dir_.path() / "absent";
  auto result = load_or_create_identity(missing, *telemetry_);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(events().empty());
}

TEST_F(Seed, ReadOnlyDirectoryFailsTheCreation) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  // Without the owner's write bit, looking up the seed still works and finds nothing, but no file
  // can be created.
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto result = load_or_create_identity(dir_.path(), *telemetry_);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("Permission denied"), std::string::npos);
  EXPECT_TRUE(events().empty());
}

TEST_F(Seed, ConcurrentFirstCallsAgreeOnOneIdentity) {
  constexpr int kThreads = 8;
  std::vector<std::array<std::uint8_t, 32>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot of keys, and the vector is not resized meanwhile, so
    // the results need no lock. They are read after the joins.
    threads.emplace_back([&, i] {
      auto result = load_or_create_identity(dir_.path(), *telemetry_);
      if (result) keys[i] = result->public_key();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  const auto seen = events();
  // Threads that lose the race must log a load, since their own generated identity was dropped.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "identity.created"), 1);
  EXPECT_EQ(entries(), 1u);
}

// Both modes are tried on one target: Keep must fail with file_exists and leave "first" in place,
// then Replace must succeed with the new content and mode 0640.
TEST(StagedWrite, KeepRefusesAnExistingTargetAndChangesNothing) {
  TempDir dir;
  const fs::path target = dir.path() / "f";
  write_text(target, "first");
  const std::vector<std::uint8_t> bytes{'s', 'e', 'c', 'o', 'n', 'd'};
  auto kept = files::write_file(target, bytes, 0600, files::Existing::Keep);
  ASSERT_FALSE(kept);
  ASSERT_NE(kept.error().cause<std::error_code>(), nullptr);
  EXPECT_EQ(*kept.error().cause<std::error_code>(), std::errc::file_exists);
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(files::write_file(target, bytes, 0640, files::Existing::Replace));
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++n;
  // The refused write must also clean up after itself, so just the target remains.
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace corvane_node
