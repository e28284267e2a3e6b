// The family prompt pin: its file rule, its hash, its writing, and the pin step on a node with
// no engine and on a real engine.
#include "corvane_desktop/hosting/family_pin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/corvane_desktop/engine_node.hpp"
#include "testsupport/corvane_desktop/files.hpp"

namespace corvane_desktop::hosting {
namespace {

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;
using Ids = std::vector<std::uint32_t>;

// Spelled out here rather than taken from family_texts.hpp, so a changed wording fails the tests.
constexpr std::string_view kNotParsable =
    "present pin file is not strictly parsable \u2014 left untouched (fail-closed)";
// The full rendering as the engine should receive it, markers and final newline included, written
// independently of the constants the code uses.
constexpr std::string_view kRendered =
    "<|im_start|>system\nYou are serving a Corvane cooperative verification session. Continue the "
    "given context exactly as this model normally would.<|im_end|>\n";

template <typename T>
T run(boost::asio::awaitable<T> a) {
  return platform::async::block_on(std::move(a)).value();
}

// The limits sit next to each other: 4294967295 is the largest id and 4294967296 is refused. The
// twenty nines would not fit 64 bits either, so they show that the overflow check works digit by
// digit. Empty and blank texts give an empty list, not none; refusing them is the job of
// ensure_family_pin.
TEST(FamilyPinPlan, ReadsUnsigned32BitIdsSeparatedByAnyWhitespace) {
  const struct {
    std::string_view text;
    std::optional<Ids> ids;
  } cases[] = {
      {"5 6 7\n", Ids{5, 6, 7}},
      {"5\n6\n7", Ids{5, 6, 7}},
      {"\t5\t\t6 \r\n 7  ", Ids{5, 6, 7}},
      {"+5", Ids{5}},
      {"4294967295", Ids{4294967295U}},
      {"007", Ids{7}},
      {"", Ids{}},
      {" \n\t ", Ids{}},
      {"5 x 7", std::nullopt},
      {"5 -7", std::nullopt},
      {"-0", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"5+", std::nullopt},
      {"5,6", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(family_pin_plan(c.text), c.ids) << '"' << c.text << '"';
}

TEST(FamilyPinHash, IsTheSha256OfTheIdsAsLittleEndianWords) {
  // SHA-256 of 01 00 00 00 02 00 00 00.
  EXPECT_EQ(family_pin_hash(Ids{1, 2}),
            "34fb5c825de7ca4aea6e712f19d439c1da0c92c37b423936c5f618545ca4fa1f");
  // Order counts, as the ids are a sequence.
  EXPECT_NE(family_pin_hash(Ids{2, 1}), family_pin_hash(Ids{1, 2}));
  // Four bytes for each id keep these apart: 01 02 00 00 against 01 00 00 00 02 00 00 00. With
  // single bytes per value both would be 01 02.
  EXPECT_NE(family_pin_hash(Ids{0x0201}), family_pin_hash(Ids{1, 2}));
}

// Each test gets a directory and a log of its own. The members are initialised in the order they
// are declared, so home must stay ahead of the paths built from it.
class FamilyPinFile : public ::testing::Test {
 protected:
  testsupport::TempDir home{"family-pin"};
  fs::path dir = home.path();
  fs::path pin = dir / "family-prompt-tokens.txt";
  fs::path part = dir / "family-prompt-tokens.part";
  testsupport::MemoryLog log;
  // Derivation fails on this node, so with it the outcome rests on the pin file alone.
  corvane_node::NodeHandle no_engine = testsupport::engineless_node();

  // The failure as the text the hosting start logs.
  std::expected<FamilyPin, std::string> ensure(const corvane_node::NodeHandle& node) {
    auto pinned = run(ensure_family_pin(dir, node, *log.telemetry));
    if (!pinned) return std::unexpected(pinned.error().to_string());
    return std::move(*pinned);
  }
};

TEST_F(FamilyPinFile, WritesTheIdsThroughThePartSiblingAndReplacesAnEarlierPin) {
  ASSERT_TRUE(write_family_pin_file(pin, Ids{1, 22, 333}));
  EXPECT_EQ(read_text(pin), "1 22 333\n");
  EXPECT_FALSE(fs::exists(part));
  // This leftover is 22 bytes and the new content 2, so a sibling opened without truncation would
  // leave a tail in the pin.
  write_text(part, "left over from a crash");
  ASSERT_TRUE(write_family_pin_file(pin, Ids{4}));
  EXPECT_EQ(read_text(pin), "4\n");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(FamilyPinFile, AFailedRenameRemovesTheSiblingAndNamesTheSystemError) {
  // rename() cannot put a regular file over a directory, which makes this step fail after the
  // sibling has been written.
  fs::create_directories(pin / "occupied");  // a non-empty directory where the pin goes
  auto written = write_family_pin_file(pin, Ids{1});
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().to_string().empty());
  // Both the directory and the file name contain "family", so its absence shows that the text
  // carries no path.
  EXPECT_EQ(written.error().to_string().find("family"), std::string::npos)
      << written.error().to_string();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::is_directory(pin / "occupied"));
}

// Three spellings of the same ids: the status is equal for all, since the hash covers the ids and
// not the separators, and no spelling is rewritten to the form the writer uses.
TEST_F(FamilyPinFile, AStrictlyReadableFileIsUsedAsItIs) {
  for (std::string_view text : {"5 6 7\n", "5\n6\n7\n", "5\t6\t7"}) {
    write_text(pin, text);
    auto got = ensure(no_engine);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->ids, (Ids{5, 6, 7}));
    EXPECT_EQ(got->status,
              (FamilyPinStatus{"file", "family-prompt-v1", 3, family_pin_hash(Ids{5, 6, 7})}));
    EXPECT_EQ(read_text(pin), text);  // not rewritten
    const auto line = log.last("family.pin");
    EXPECT_NE(line.find("\"provenance\":\"file\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"tokens\":\"3\""), std::string::npos) << line;
    // The status holds a version in this case too, but the log line leaves it out.
    EXPECT_EQ(line.find("\"version\""), std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(FamilyPinFile, AFileNotStrictlyReadableIsLeftUntouched) {
  // The empty and the blank text parse without error, yet must fail here: a present file without
  // ids is no pin.
  for (std::string_view text : {"5 x 7\n", "5 -7\n", "", " \n\t", "4294967296\n"}) {
    write_text(pin, text);
    auto got = ensure(no_engine);
    ASSERT_FALSE(got) << '"' << text << '"';
    EXPECT_EQ(got.error(), kNotParsable);
    EXPECT_EQ(read_text(pin), text);
  }
  // The event is logged only when the step succeeds, so five failures leave none.
  EXPECT_EQ(log.last("family.pin"), "");
}

TEST_F(FamilyPinFile, AFileThatCannotBeReadIsNamedWithTheSystemError) {
  // The byte 0xff does not occur in valid UTF-8. The space after it also ends the hex escape,
  // which would otherwise take in a following digit.
  write_text(pin, "5 \xff 7\n");
  EXPECT_EQ(ensure(no_engine).error(), "pin file unreadable: stream did not contain valid UTF-8");
  fs::remove(pin);
  fs::create_directory(pin);
  EXPECT_EQ(ensure(no_engine).error(), "pin file unreadable: Is a directory");
  EXPECT_TRUE(fs::is_directory(pin));
}

// With no stored ids to fall back on, the derivation's error becomes the error of the whole step.
TEST_F(FamilyPinFile, WithoutAFileOrAnEngineNothingIsWritten) {
  EXPECT_EQ(ensure(no_engine).error(), "pinned tokenizer: no supervised engine");
  EXPECT_FALSE(fs::exists(pin));
  EXPECT_FALSE(fs::exists(part));
}

// The pin step against a real engine.
class FamilyPinEngine : public FamilyPinFile {
 protected:
  // One engine serves the whole suite, while the directory and the log are still new for each
  // test.
  static void SetUpTestSuite() { engine = new testsupport::EngineNode(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test uses an engine that is
  // not up.
  void SetUp() override { ASSERT_TRUE(engine->up()); }

  // What the engine makes of the rendered prompt, asked directly.
  Ids engine_ids() const { return run(engine->node().engine_tokenize(std::string(kRendered))).value(); }
  static std::string content(const Ids& ids) {
    std::string out;
    // The separator depends on out being empty, so the first id gets none, as in the file the code
    // writes.
    for (auto id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
    return out + "\n";
  }

  static testsupport::EngineNode* engine;
};
testsupport::EngineNode* FamilyPinEngine::engine = nullptr;

TEST_F(FamilyPinEngine, DerivesWritesAndThenReusesThePin) {
  const auto expected = engine_ids();
  ASSERT_FALSE(expected.empty());
  auto first = ensure(engine->node());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->ids, expected);
  EXPECT_EQ(first->status, (FamilyPinStatus{"auto family-prompt-v1", "family-prompt-v1",
                                            expected.size(), family_pin_hash(expected)}));
  EXPECT_EQ(read_text(pin), content(expected));
  EXPECT_FALSE(fs::exists(part));
  auto line = log.last("family.pin");
  EXPECT_NE(line.find("\"provenance\":\"auto\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"version\":\"family-prompt-v1\""), std::string::npos) << line;

  // A rewrite would leave the same bytes, so comparing text could not reveal it. It would also
  // rename a new file into place, and that shows as another inode number.
  struct stat before {};
  ASSERT_EQ(::stat(pin.c_str(), &before), 0);
  // This call still asks the engine; the file is kept because the derived ids equal the stored
  // ones.
  auto second = ensure(engine->node());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->ids, expected);
  EXPECT_EQ(second->status.provenance, "file");
  EXPECT_EQ(second->status.pin_hash, first->status.pin_hash);
  struct stat after {};
  ASSERT_EQ(::stat(pin.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, never rewritten
  EXPECT_NE(log.last("family.pin").find("\"provenance\":\"file\""), std::string::npos);
}

TEST_F(FamilyPinEngine, APinTheEngineNoLongerAgreesWithIsRebuilt) {
  // A pin left by another model (or another build of the engine): readable, but not what this
  // engine makes of the prompt. Kept, every family session would start from the wrong ids.
  write_text(pin, "5 6 7\n");
  const auto expected = engine_ids();
  // Guards the test's premise: if the engine really gave 5 6 7, keeping the file would be right
  // and the checks below would prove nothing.
  ASSERT_NE(expected, (Ids{5, 6, 7}));
  auto got = ensure(engine->node());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ids, expected);
  EXPECT_EQ(got->status.provenance, "auto family-prompt-v1");
  EXPECT_EQ(got->status.token_count, expected.size());
  // The file must follow the ids returned, or the next start would find the old pin again.
  EXPECT_EQ(read_text(pin), content(expected));
  EXPECT_FALSE(fs::exists(part));
}

// Unlike the readable but outdated pin above, this one is not replaced although the engine could
// derive new ids, because parsing fails before the engine is asked.
TEST_F(FamilyPinEngine, AnUnreadablePinStaysUntouchedEvenWithAnEngine) {
  write_text(pin, "5 x 7\n");
  EXPECT_EQ(ensure(engine->node()).error(), kNotParsable);
  EXPECT_EQ(read_text(pin), "5 x 7\n");
}

}  // namespace
}  // namespace corvane_desktop::hosting
