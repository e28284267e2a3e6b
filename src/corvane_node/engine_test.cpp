/*
 * Tests the pin check of an engine bundle on small made-up documents over a temporary directory,
 * then the reader of the pin document by itself, then a copy of the bundle from the build tree.
 * Refusals go through one helper that checks the error kind and returns its detail, so the wording
 * of the messages and the order of the checks are fixed here. The made-up documents are passed in
 * with a platform key, while the real bundle is checked against the embedded pins.
 */
#include "corvane_node/engine.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "corvane_node/test_support.hpp"
#include "corvane_runtime/digest.hpp"
#include "corvane_runtime/runtime_pins.hpp"

namespace corvane_node::engine {
namespace {

namespace fs = std::filesystem;
using corvane_runtime::digest::sha256_hex;
using corvane_runtime::pins::embedded_runtime_pins;

using corvane_node::testing::TempDir;

void write_file(const fs::path& p, std::string_view bytes) {
  // Binary mode keeps the bytes as given, so their digest can be computed from the same literal.
  // Truncation lets a test replace a file that SetUp wrote.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string pin_error(const std::expected<PinnedEngine, EngineError>& r) {
  EXPECT_FALSE(r.has_value());
  // An accepted bundle is already recorded as a failure above; returning here avoids reading
  // error() from a result that holds a value.
  if (r) return {};
  EXPECT_EQ(r.error().kind(), EngineErrorKind::PinVerification);
  return r.error().detail();
}

// A document with one linux-x64 set over the files a.bin (pinned) and b.txt (unpinned).
std::string doc_for(std::string_view bundle, std::string_view files, std::string_view extra = "") {
  // Doubled braces print as one. The arguments go in as raw JSON, so callers write the quotes
  // themselves, and `extra` must begin with a comma because it follows the closing brace of
  // `files`.
  return fmt::format(R"({{"$note": "n", "tag": "t1", "canonical_build_hash": "{}",
"platforms": {{"linux-x64": {{"binary": "llama-server", "archive_format": "tar.gz",
"bundle": [{}], "files": {{{}}}{}}}}}}})",
                     std::string(64, 'c'), bundle, files, extra);
}

// No llama-server file is created: the check uses the executable's path only to find the
// directory, and the passing tests rely on that.
class PinCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path() / "a.bin", "alpha");
    write_file(dir_.path() / "b.txt", "beta");
  }
  // The digest of the content SetUp wrote, which stays the same after a test overwrites a.bin.
  std::string a_pin() const { return sha256_hex(std::string_view("alpha")); }
  // The documents hold only a linux-x64 entry, so these tests need a build whose kPlatformKey is
  // linux-x64.
  auto verify(const std::string& doc, const std::optional<std::string>& variant = std::nullopt) {
    return verify_engine_variant_with(doc, kPlatformKey, dir_.path() / "llama-server", variant);
  }
  TempDir dir_;
};

// b.txt is in the bundle without a pin, so this also shows that a file that is present but
// unpinned is accepted.
TEST_F(PinCheck, PassesAndReturnsTagAndBuildHash) {
  const auto r = verify(doc_for(R"("a.bin", "b.txt")", fmt::format(R"("a.bin": "{}")", a_pin())));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->tag, "t1");
  EXPECT_EQ(r->build_hash, std::string(64, 'c'));
}

TEST_F(PinCheck, RefusalsInTheirOrder) {
  const auto pinned = fmt::format(R"("a.bin": "{}")", a_pin());
  // From here on a.bin no longer matches its pin. The missing.so case depends on this: a.bin is
  // faulty too, but comes later in the bundle.
  write_file(dir_.path() / "a.bin", "alphA");
  const auto changed = sha256_hex(std::string_view("alphA"));
  // `sub` has no pin in its case, so its refusal shows that unpinned bundle entries are still
  // examined.
  fs::create_directory(dir_.path() / "sub");
  struct Case {
    std::string doc;
    std::string want;
  };
  // The b.txt pin is the right digest with its first two digits replaced by "AE", which keeps its
  // length. The message must show the pin as written, without changing its case.
  const std::vector<Case> cases = {
      {doc_for(R"("a.bin")", pinned),
       fmt::format("bundled file a.bin: sha256 {} != pinned {}", changed, a_pin())},
      // The first faulty file in bundle order is the one reported.
      {doc_for(R"("b.txt", "missing.so", "a.bin")", pinned),
       "bundled file missing.so: No such file or directory"},
      {doc_for(R"("sub")", ""), "bundled file sub: Is a directory"},
      {doc_for(R"("b.txt")", fmt::format(R"("b.txt": "{}")",
                                         "AE" + sha256_hex(std::string_view("beta")).substr(2))),
       fmt::format("bundled file b.txt: sha256 {} != pinned {}",
                   sha256_hex(std::string_view("beta")),
                   "AE" + sha256_hex(std::string_view("beta")).substr(2))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pin_error(verify(c.doc)), c.want);
  }
  // An uppercase pin never matches, even when it spells the right digest.
  std::string upper = sha256_hex(std::string_view("beta"));
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  // Digits are unchanged, so only the letters of the digest differ.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(pin_error(verify(doc_for(R"("b.txt")", fmt::format(R"("b.txt": "{}")", upper)))), "");
}

TEST_F(PinCheck, EmptyBundleAndExtraFilesPass) {
  // With no names in the bundle nothing can be refused, and a.bin and b.txt are extra files that
  // the check ignores.
  EXPECT_TRUE(verify(doc_for("", "")).has_value());
  // Pinned names outside the bundle are never opened.
  EXPECT_TRUE(verify(doc_for(R"("b.txt")", R"("nowhere.so": "00")")).has_value());
}

TEST_F(PinCheck, VariantReplacesTheSetAndUnknownVariantsFailBeforeTheFileSystem) {
  // The platform's own set names a missing file and the gpu set names a good one. If the two were
  // merged instead of replaced, the gpu check below would fail on missing.so.
  const auto doc = doc_for(R"("missing.so")", "",
                           fmt::format(R"(, "variants": {{"gpu": {{"note": 1, "bundle": ["a.bin"],
                           "files": {{"a.bin": "{}"}}}}}})",
                                       a_pin()));
  EXPECT_TRUE(verify(doc, "gpu").has_value());
  EXPECT_EQ(pin_error(verify(doc)), "bundled file missing.so: No such file or directory");
  for (const std::string v : {"CPU", "vulkan", ""}) {
    // The directory does not exist either, so getting the variant message proves that the name is
    // looked up first.
    EXPECT_EQ(pin_error(verify_engine_variant_with(doc, kPlatformKey,
                                                   "/nonexistent/dir/llama-server", v)),
              fmt::format("runtime-pins has no '{}' variant for linux-x64", v));
  }
  EXPECT_EQ(
      pin_error(verify_engine_variant_with(doc, "macos-arm64", "/x/llama-server", std::nullopt)),
      "runtime-pins has no entry for macos-arm64");
}

TEST_F(PinCheck, ExecutableDirectory) {
  // An empty bundle leaves the directory lookup as the only thing that can fail.
  const auto doc = doc_for("", "");
  const auto at = [&](const fs::path& exe) {
    return verify_engine_variant_with(doc, kPlatformKey, exe, std::nullopt);
  };
  // std::filesystem gives "/" as the parent of "/", so testing for an empty parent_path would not
  // refuse this one.
  EXPECT_EQ(pin_error(at("/")), "engine exe has no parent directory");
  EXPECT_EQ(pin_error(at("")), "engine exe has no parent directory");
  // A bare file name has an empty parent, which is reported as a missing directory with nothing
  // after the colon.
  EXPECT_EQ(pin_error(at("llama-server")), "engine directory missing: ");
  // b.txt exists but is a regular file, and that counts as a missing directory too.
  EXPECT_EQ(pin_error(at(dir_.path() / "b.txt" / "llama-server")),
            "engine directory missing: " + (dir_.path() / "b.txt").string());
  fs::create_directory_symlink(dir_.path(), dir_.path() / "link");
  EXPECT_TRUE(at(dir_.path() / "link" / "llama-server").has_value());
  // For a path with a trailing slash, parent_path only strips the slash and would give
  // ".../llama-server", which does not exist. The check has to ignore that slash to pass here.
  EXPECT_TRUE(at(dir_.path().string() + "//llama-server/").has_value());
}

TEST(PinsReader, DocumentForms) {
  const auto pin = std::string(64, 'a');
  // Unknown fields such as `other` are skipped. A platform may also be an array giving its fields
  // by position; five elements are enough here, so the sixth may be left out. The second linux-x64
  // entry replaces the first.
  const auto ok = read_runtime_pins(R"({"tag":"x","canonical_build_hash":"h","other":[1,{"a":null}],
    "platforms":{"linux-x64":{"files":{}},"linux-x64":["bin","","",["f"],{"f":"1","f":"2"}]}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  const auto& p = ok->platforms.at("linux-x64");
  EXPECT_EQ(p.binary, "bin");
  EXPECT_EQ(p.bundle, std::vector<std::string>{"f"});
  EXPECT_EQ(p.files.at("f"), "2");  // a repeated map key keeps the later value

  struct Case {
    std::string doc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"tag":"x","canonical_build_hash":"h","platforms":{"linux-x64":{"bundle":[]}}})",
       "missing field `files` at line 1 column 77"},
      {R"({"canonical_build_hash":"h","platforms":{}})", "missing field `tag` at line 1 column 43"},
      {"{\"tag\":\"x\",\n\"tag\":\"y\"}", "duplicate field `tag` at line 2 column 6"},
      {R"({"tag":"x","canonical_build_hash":"h","platforms":{"l":["b","u","s",[]]}})",
       "invalid length 4, expected struct PlatformPins with 6 elements at line 1 column 71"},
      {R"({"tag":"x","canonical_build_hash":"h","platforms":{"l":{"files":{},"variants":{"v":[]}}}})",
       "invalid length 0, expected struct VariantPins with 4 elements at line 1 column 85"},
      {R"({"tag":"x","canonical_build_hash":"h","platforms":{"l":7}})",
       "invalid type: integer `7`, expected struct PlatformPins at line 1 column 56"},
      {R"({"tag":1})", "invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"({"tag":"x","canonical_build_hash":"h","platforms":{}} x)",
       "trailing characters at line 1 column 55"},
      {R"({"tag":"x")", "EOF while parsing an object at line 1 column 10"},
  };
  for (const auto& c : cases) {
    const auto r = read_runtime_pins(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().to_string(), c.want) << c.doc;
  }
  // A document that cannot be read is refused with the reader's message behind a fixed prefix,
  // also when the caller supplied the document.
  const auto bad = verify_engine_variant_with("{}", kPlatformKey, "/x/y", std::nullopt);
  EXPECT_EQ(pin_error(bad),
            "embedded runtime-pins.json invalid: missing field `tag` at line 1 column 2");
}

// The real bundle in the build tree, copied so that it can be tampered with.
class RealBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links are copied as links, so relative ones resolve inside the copy and not in the build
    // tree.
    fs::copy(CORVANE_ENGINE_DIR, dir_.path(),
             fs::copy_options::copy_symlinks | fs::copy_options::recursive);
  }
  auto verify() { return verify_engine_variant(dir_.path() / "llama-server", std::nullopt); }
  TempDir dir_;
};

TEST_F(RealBundle, EmbeddedPinsAcceptTheBuiltBundle) {
  const auto r = verify();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  std::ifstream sha_file(CORVANE_ENGINE_TARBALL_SHA_FILE);
  std::string tarball_sha;
  // Extraction stops at white space, so only the first word of the file is compared.
  sha_file >> tarball_sha;
  EXPECT_EQ(r->build_hash, tarball_sha);
  EXPECT_FALSE(r->tag.empty());
  const auto pins = read_runtime_pins(embedded_runtime_pins());
  ASSERT_TRUE(pins.has_value());
  const auto& linux = pins->platforms.at("linux-x64");
  // The check accepts unpinned files, so a document that lost these pins would still pass above;
  // this loop catches that.
  for (const auto* name : {"libllama.so", "libggml.so", "libllama.v0.9.0.so", "libggml-base.so",
                           "libggml-cpu-x64.so"}) {
    EXPECT_TRUE(linux.files.contains(name)) << name;
  }
}

TEST_F(RealBundle, ChangedByteAndRetargetedLinkAreRefused) {
  {
    // Opening for both input and output keeps the existing content, where output alone would
    // truncate the file. One byte at offset 100 is overwritten, so the size stays the same and
    // only the digest can reveal the change.
    std::fstream f(dir_.path() / "libggml-cpu-zen4.so",
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5a');
  }
  const auto text = pin_error(verify());
  EXPECT_TRUE(text.starts_with("bundled file libggml-cpu-zen4.so: sha256 ")) << text;

  // A fresh copy is needed because dir_ already holds a faulty library, which could be reported in
  // place of the link.
  TempDir other;
  fs::copy(CORVANE_ENGINE_DIR, other.path(),
           fs::copy_options::copy_symlinks | fs::copy_options::recursive);
  // create_symlink fails if the name exists, so the old entry goes first.
  fs::remove(other.path() / "libllama.so");
  fs::create_symlink("libllama-common.so", other.path() / "libllama.so");
  const auto link_text =
      pin_error(verify_engine_variant(other.path() / "llama-server", std::nullopt));
  // A digest mismatch under the link's own name shows that the link is followed and its target's
  // bytes are hashed.
  EXPECT_TRUE(link_text.starts_with("bundled file libllama.so: sha256 ")) << link_text;
}

}  // namespace
}  // namespace corvane_node::engine
