/*
 * Checks how model and cloud profile manifests are read, checked, written as canonical JSON and
 * turned into profile ids, by comparing exact bytes and exact error texts. Most tests take one
 * good JSON value from base_manifest or base_cloud, change a member or two, and pass it through
 * read_error or cloud_outcome, which turn success and failure alike into one string. A model
 * manifest reports broken rules from deserialize itself, while a cloud manifest is read first and
 * applies its range rules in a separate validated() call. kManifestText, kCanonical and kProfileId
 * describe the same manifest, so a value changed in one has to be carried into the other two.
 */
#include "corvane_types/manifest.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>

#include "corvane_types/core.hpp"
#include "platform/json/quote.hpp"
#include "platform/json/text_reader.hpp"

namespace cm = corvane_types::manifest;
using boost::json::object;
using boost::json::value;

namespace {

// Each digest field gets its own letter, so two swapped fields would show in the canonical bytes:
// a is the artifact, b the chat template, c the architecture, d the runtime build, e the
// tokenizer. These must stay above kManifestText and kCanonical, which are built from them when
// the file's globals are initialized in order.
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c'), kD(64, 'd'), kE(64, 'e');
// Forty lowercase hex digits. The rule cases derive a 39-digit form from it, which has to be
// refused.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

// A manifest as it might arrive: members out of order, whitespace between tokens.
const std::string kManifestText = R"({
  "schema_version": 2,
  "speculative_capabilities": ["logprobs", "proposal_tokens"],
  "hf_repo": "Org/Model-7B.v1_x",
  "hf_revision": ")" + kRevision + R"(",
  "artifact_hashes": [ { "sha256": ")" +
                                  kA + R"(", "path": "model.gguf" } ],
  "tokenizer_hash": ")" + kE + R"(",
  "chat_template_hash": ")" + kB + R"(",
  "architecture_hash": ")" + kC + R"(",
  "quantization": { "method": "Q4_K_M", "bits": 4 },
  "runtime": { "version": "b1234", "name": "llama.cpp", "build_hash": ")" +
                                  kD + R"(" },
  "decoding_abi_version": 1
})";

// Written by hand; its SHA-256 was computed with sha256sum.
const std::string kCanonical =
    R"({"architecture_hash":")" + kC + R"(","artifact_hashes":[{"path":"model.gguf","sha256":")" +
    kA + R"("}],"chat_template_hash":")" + kB +
    R"(","decoding_abi_version":1,"hf_repo":"Org/Model-7B.v1_x","hf_revision":")" + kRevision +
    R"(","quantization":{"bits":4,"method":"Q4_K_M"},"runtime":{"build_hash":")" + kD +
    R"(","name":"llama.cpp","version":"b1234"},"schema_version":2,"speculative_capabilities":["logprobs","proposal_tokens"],"tokenizer_hash":")" +
    kE + R"("})";
// The prefix takes 5 characters and the hex digest 64, which is where the length of 69 checked
// further down comes from.
constexpr const char* kProfileId =
    "cvp1:dfc4cc2c6b21e84d1929d3a366ac098a03147728ba31aeafb072459b11f49867";

// Turns computed text, such as a digest cut by one digit, into a JSON string value for the edit
// helpers, which take a value.
value S(const std::string& s) {
  return value(boost::json::string(s));
}

// Parses afresh on each call, so a test may edit the tree it gets without changing what another
// test or case starts from.
value base_manifest() {
  return platform::json::parse(kManifestText).value();
}

// Success becomes the text "ok", so accepted and refused inputs can sit in one table and be
// compared the same way. On failure the full display text is returned, including the text of a
// nested cause.
std::string read_error(const value& v) {
  auto m = cm::ModelProfileManifest::deserialize(v);
  if (m) return "ok";
  EXPECT_FALSE(m.error().cause<platform::json::Position>());  // tree errors carry no position
  return m.error().to_string();
}

// The object form, the positional array form and the raw form are three ways into the same record,
// and all have to end in equal manifests with the same id.
TEST(Manifest, ReadsAndDerivesTheProfileId) {
  auto m = cm::ModelProfileManifest::deserialize(base_manifest());
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->hf_repo(), "Org/Model-7B.v1_x");
  EXPECT_EQ(m->hf_revision().str(), kRevision);
  // The fmt formatter has to print the bare revision, without quotes or a type name.
  EXPECT_EQ(fmt::format("{}", m->hf_revision()), kRevision);
  EXPECT_EQ(m->quantization().bits, 4);
  EXPECT_EQ(m->speculative_capabilities(),
            (std::vector{cm::SpecCapability::logprobs, cm::SpecCapability::proposal_tokens}));
  // Canonical output sorts members by name at every level and drops whitespace, but keeps lists in
  // their given order. The input has "sha256" before "path" in its artifact; the expected bytes
  // have "path" first.
  const auto bytes = m->canonical_json();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kCanonical);
  EXPECT_EQ(m->derive_profile_id(), kProfileId);

  // The plain form written canonically gives the same bytes; so does the array form.
  value arr = boost::json::array{
      2,
      "Org/Model-7B.v1_x",
      kRevision,
      boost::json::array{boost::json::array{"model.gguf", kA}},
      kE,
      kB,
      kC,
      boost::json::array{"Q4_K_M", 4},
      boost::json::array{"llama.cpp", "b1234", kD},
      1,
      boost::json::array{"logprobs", boost::json::object{{"proposal_tokens", nullptr}}}};
  // Array elements are matched by position in the record's field order, not in the sorted order of
  // the canonical form: tokenizer (e), chat template (b), architecture (c). The second capability
  // is written as an object with one key and a null value, and has to read as the same enumerator
  // as the plain string.
  auto from_array = cm::ModelProfileManifest::deserialize(arr);
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, *m);
  EXPECT_EQ(from_array->derive_profile_id(), kProfileId);

  // Round trip through the raw form.
  auto again = cm::ModelProfileManifest::try_from(cm::RawManifest::from(*m));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
  // What to_json writes has to be accepted by deserialize again, so the raw form can be stored and
  // read back without changing the id.
  auto reread = cm::ModelProfileManifest::deserialize(cm::RawManifest::from(*m).to_json());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->derive_profile_id(), kProfileId);
}

// Lists are hashed in the order they are given, so the same artifacts or capabilities in another
// order make a different profile. Sorting them while reading or writing would change existing ids.
TEST(Manifest, OrderOfListsChangesTheId) {
  value two = base_manifest();
  two.as_object()["artifact_hashes"].as_array().push_back(
      object{{"path", "b.gguf"}, {"sha256", kB}});
  // A Boost.JSON value copies its whole tree, so the swap below changes this copy and leaves the
  // other one in its first order.
  value swapped = two;
  auto& arr = swapped.as_object()["artifact_hashes"].as_array();
  std::swap(arr[0], arr[1]);
  value caps = base_manifest();
  auto& c = caps.as_object()["speculative_capabilities"].as_array();
  std::swap(c[0], c[1]);
  // The result is used without a look at whether reading worked, so this helper is only for
  // manifests known to be good.
  const auto id = [](const value& v) {
    return cm::ModelProfileManifest::deserialize(v)->derive_profile_id();
  };
  EXPECT_NE(id(two), id(swapped));
  EXPECT_NE(id(caps), kProfileId);
  EXPECT_EQ(id(caps).size(), 69u);
}

// Each case applies an edit to a good manifest and compares the complete message. As the rest of
// the manifest is valid, a case with one edit shows that edit's fault, and a case with two shows
// which of them is reported first.
TEST(Manifest, RulesAndTheirPriority) {
  using Edit = std::function<void(object&)>;
  // Captures by value, because the returned edit runs long after these parameters are gone.
  // Assigning through operator[] replaces a member or adds one, which is how the unknown-field
  // cases get their extra member.
  const auto set = [](std::string key, value v) -> Edit { return [=](object& o) { o[key] = v; }; };
  // The outer member must still be an object when the edit runs, so this cannot follow a set that
  // replaced it with a string or an array.
  const auto sub = [](std::string key, std::string inner, value v) -> Edit {
    return [=](object& o) { o[key].as_object()[inner] = v; };
  };
  // Replaces the whole list with a single entry, so the fault can only come from this path or this
  // digest.
  const auto artifact = [](value path, value sha) -> Edit {
    return [=](object& o) {
      o["artifact_hashes"] = boost::json::array{object{{"path", path}, {"sha256", sha}}};
    };
  };
  // Runs a before b, but that order has no say in which fault is reported, since reading starts
  // only after both edits are done.
  const auto both = [](Edit a, Edit b) -> Edit { return [=](object& o) { a(o), b(o); }; };
  // Unknown-field messages list the names in the record's field order, the same order the array
  // form uses. A new member has to be added here at its own place.
  const std::string fields =
      "`schema_version`, `hf_repo`, `hf_revision`, `artifact_hashes`, `tokenizer_hash`, "
      "`chat_template_hash`, `architecture_hash`, `quantization`, `runtime`, "
      "`decoding_abi_version`, `speculative_capabilities`";
  // error holds "ok" where the edited manifest should be accepted.
  struct Case {
    Edit edit;
    std::string error;
  };
  // The same digits as kRevision with the letters in upper case, so case alone is the reason for
  // refusal.
  const std::string upper_revision = "0123456789ABCDEF0123456789ABCDEF01234567";
  // Integer faults come in two layers. Bits of 256 or -1 do not fit u8 and fail while the member
  // is read; 0 and 9 fit and are refused by the 1..=8 rule with another message. In the same way
  // 70000 is too large for u16, while 0 only breaks the ABI rule. Digests are parsed before
  // neighbouring texts are checked: path "a b" with digest "zz" reports the digest, and an empty
  // runtime version with build hash "x" does too. Capabilities may be empty or repeated, but the
  // artifact list may not be empty.
  const Case cases[] = {
      {set("hf_repo", "a/b/c"), R"(invalid hf_repo: "a/b/c")"},
      {set("hf_repo", "/b"), R"(invalid hf_repo: "/b")"},
      {set("hf_repo", "a/"), R"(invalid hf_repo: "a/")"},
      {set("hf_repo", "ab"), R"(invalid hf_repo: "ab")"},
      {set("hf_repo", "a b/c"), R"(invalid hf_repo: "a b/c")"},
      {set("hf_repo", "a\n\"/c"), R"(invalid hf_repo: "a\n\"/c")"},
      {set("hf_repo", "A.b_c-9/X.y_z-0"), "ok"},
      {set("hf_revision", S(upper_revision)),
       "invalid hf_revision: invalid HF revision: \"" + upper_revision + "\""},
      {set("hf_revision", S(kRevision.substr(1))),
       "invalid hf_revision: invalid HF revision: \"" + kRevision.substr(1) + "\""},
      {artifact("", S(kA)), R"(invalid artifact path: "")"},
      {artifact("a b", S(kA)), R"(invalid artifact path: "a b")"},
      {artifact("../x/y.gguf", S(kA)), "ok"},
      {artifact("dir/sub-1/M_2.gguf", S(kA)), "ok"},
      {artifact("a b", "zz"), R"(invalid digest: invalid SHA-256: "zz")"},
      {set("artifact_hashes", boost::json::array{}), "artifact_hashes must not be empty"},
      {set("tokenizer_hash", S(kA.substr(1))),
       "invalid digest: invalid SHA-256: \"" + kA.substr(1) + "\""},
      {sub("quantization", "bits", 0), "quantization bits must be 1..=8, got 0"},
      {sub("quantization", "bits", 9), "quantization bits must be 1..=8, got 9"},
      {sub("quantization", "bits", 256), "invalid value: integer `256`, expected u8"},
      {sub("quantization", "bits", -1), "invalid value: integer `-1`, expected u8"},
      {sub("quantization", "method", "Q4-K"), R"(invalid quantization method: "Q4-K")"},
      {sub("quantization", "method", "IQ4_XS_2"), "ok"},
      {sub("quantization", "extra", 1), "unknown field `extra`, expected `method` or `bits`"},
      {set("quantization", "q"), "invalid type: string \"q\", expected struct RawQuantization"},
      {set("quantization", boost::json::array{"Q4"}),
       "invalid length 1, expected struct RawQuantization with 2 elements"},
      {sub("runtime", "name", "Llama.cpp"), R"(runtime.name must be "llama.cpp", got "Llama.cpp")"},
      {sub("runtime", "name", "llama_cpp"), R"(runtime.name must be "llama.cpp", got "llama_cpp")"},
      {sub("runtime", "version", ""), "runtime.version must not be empty"},
      {both(sub("runtime", "version", ""), sub("runtime", "build_hash", "x")),
       R"(invalid digest: invalid SHA-256: "x")"},
      {set("decoding_abi_version", 0), "decoding_abi_version must be >= 1, got 0"},
      {set("decoding_abi_version", 70000), "invalid value: integer `70000`, expected u16"},
      {set("schema_version", 3), "schema_version must be 2, got 3"},
      {set("schema_version", 2.0), "invalid type: floating point `2.0`, expected u16"},
      {set("family", "llama"), "unknown field `family`, expected one of " + fields},
      {set("display_name", "x"), "unknown field `display_name`, expected one of " + fields},
      {[](object& o) { o.erase("speculative_capabilities"); },
       "missing field `speculative_capabilities`"},
      {[](object& o) { o.erase("runtime"), o.erase("hf_repo"); }, "missing field `hf_repo`"},
      {set("speculative_capabilities", boost::json::array{}), "ok"},
      {set("speculative_capabilities", boost::json::array{"logprobs", "logprobs"}), "ok"},
      {set("speculative_capabilities", boost::json::array{"Logprobs"}),
       "unknown variant `Logprobs`, expected one of `proposal_tokens`, `logprobs`, "
       "`batch_verify`, `tree_attention`"},
      {set("speculative_capabilities", "logprobs"),
       "invalid type: string \"logprobs\", expected a sequence"},
      // Priority: reading faults first (members in name order), then the record's checks.
      {both(set("schema_version", 3), set("tokenizer_hash", "x")),
       "schema_version must be 2, got 3"},
      {both(set("architecture_hash", "x"), sub("quantization", "bits", 9)),
       "quantization bits must be 1..=8, got 9"},
      {both(set("hf_revision", "x"), set("architecture_hash", "y")),
       "invalid hf_revision: invalid HF revision: \"x\""},
      {both(set("chat_template_hash", "x"), set("architecture_hash", "y")),
       "invalid digest: invalid SHA-256: \"x\""},
      {both(set("hf_repo", "x"), set("artifact_hashes", boost::json::array{})),
       R"(invalid hf_repo: "x")"},
      {both(set("decoding_abi_version", 0), set("artifact_hashes", boost::json::array{})),
       "artifact_hashes must not be empty"},
      {both(set("tokenizer_hash", "x"), set("hf_repo", "bad")),
       "invalid digest: invalid SHA-256: \"x\""},
  };
  // Read together, the two-fault rows fix a chain: a wrong schema version wins over a bad
  // tokenizer digest, that over a bad repo, that over an empty artifact list, and that over an ABI
  // version of 0. Moving a check in the reader changes which message a caller sees, even if the
  // same inputs are refused.
  for (const auto& c : cases) {
    value v = base_manifest();
    c.edit(v.as_object());
    EXPECT_EQ(read_error(v), c.error) << c.error;
  }
  // A short array is reported with the number of elements it had, here 2, against the 11 needed.
  EXPECT_EQ(read_error(boost::json::array{2, "a/b"}),
            "invalid length 2, expected struct RawManifest with 11 elements");
  EXPECT_EQ(read_error(value(nullptr)), "invalid type: null, expected struct RawManifest");
  // The first eleven elements are well formed, so the twelfth is the only fault. An array that is
  // too long gets its own wording, which does not name the struct.
  boost::json::array long_form{2,
                               "Org/Model-7B.v1_x",
                               kRevision,
                               boost::json::array{boost::json::array{"m", kA}},
                               kE,
                               kB,
                               kC,
                               boost::json::array{"Q4", 4},
                               boost::json::array{"llama.cpp", "b1", kD},
                               1,
                               boost::json::array{},
                               0};
  EXPECT_EQ(read_error(long_form), "invalid length 12, expected fewer elements in array");
}

// create takes digests and a revision that are already parsed, so no JSON or digest fault can
// arise in it. What remains are the record's own rules, and they have to give the same order of
// errors as reading does.
TEST(Manifest, CreateAndErrors) {
  auto digest = [](const std::string& s) { return corvane_types::Sha256Digest::parse(s).value(); };
  // Only the repo, the artifacts and the ABI version vary; the other arguments repeat the values
  // of kManifestText. With that file's repo, artifact and ABI version the result therefore has to
  // reach kProfileId.
  auto build = [&](std::string repo, std::vector<cm::ArtifactHash> artifacts, std::uint16_t abi) {
    return cm::ModelProfileManifest::create(
        std::move(repo), corvane_types::HfRevision::parse(kRevision).value(), std::move(artifacts),
        digest(kE), digest(kB), digest(kC), {"Q4_K_M", 4}, {"llama.cpp", "b1234", digest(kD)}, abi,
        {cm::SpecCapability::logprobs, cm::SpecCapability::proposal_tokens});
  };
  auto ok = build("Org/Model-7B.v1_x", {{"model.gguf", digest(kA)}}, 1);
  ASSERT_TRUE(ok);
  // The schema version is not an argument of create, which fills in 2 by itself.
  EXPECT_EQ(ok->schema_version(), 2);
  EXPECT_EQ(ok->derive_profile_id(), kProfileId);
  // This input breaks three rules at once: the repo has no slash, the list is empty and the ABI
  // version is 0. The next two checks mend one fault each, so the errors appear in turn. The error
  // stores the text already quoted, so the expected value has to be quoted as well to compare
  // equal.
  EXPECT_EQ(build("x", {}, 0).error(),
            cm::ManifestError::make<cm::ManifestError::Kind::InvalidHfRepo>(
                platform::json::debug_quote("x")));
  EXPECT_EQ(build("a/b", {}, 0).error(),
            cm::ManifestError::make<cm::ManifestError::Kind::EmptyArtifacts>());
  EXPECT_EQ(build("a/b", {{"m", digest(kA)}}, 0).error().to_string(),
            "decoding_abi_version must be >= 1, got 0");

  EXPECT_EQ(corvane_types::HfRevision::parse("abc").error().to_string(),
            "invalid HF revision: \"abc\"");
  // The length is right, so upper case alone makes this digest invalid.
  EXPECT_EQ(corvane_types::Sha256Digest::parse(std::string(64, 'A')).error().kind(),
            corvane_types::CoreError::Kind::InvalidSha256);
  EXPECT_EQ(corvane_types::Sha256Digest::parse(kA)->to_string(), kA);

  // Turning a manifest error into a reader error must keep its text as it is. The tab was escaped
  // to \t by debug_quote and must not be escaped a second time.
  auto reader = cm::to_reader_error(cm::ManifestError::make<cm::ManifestError::Kind::RuntimeName>(
      platform::json::debug_quote("x\ty")));
  EXPECT_EQ(reader.to_string(), "runtime.name must be \"llama.cpp\", got \"x\\ty\"");
}

// Tests the text helpers directly, without a manifest around them.
TEST(TextRules, SlugsAndRepos) {
  struct Slug {
    const char* text;
    bool plain, with_underscore;
  };
  // The second column is the result without underscores allowed, the third with them. "a_b" passes
  // only in the third, yet "_a" fails in both, because the first character has to be a lowercase
  // letter or a digit. A hyphen may end a slug, as in "z9-". The row with \xc3\xa9 holds a UTF-8
  // letter, which is refused because only ASCII counts.
  const Slug slugs[] = {{"", false, false},          {"a_b", false, true},    {"-a", false, false},
                        {"aB", false, false},        {"7b-chat", true, true}, {"_a", false, false},
                        {"a\xc3\xa9", false, false}, {"z9-", true, true}};
  for (const auto& s : slugs) {
    EXPECT_EQ(corvane_types::is_slug(s.text, false), s.plain) << s.text;
    EXPECT_EQ(corvane_types::is_slug(s.text, true), s.with_underscore) << s.text;
  }
  EXPECT_TRUE(cm::valid_hf_repo("a/b"));
  EXPECT_FALSE(cm::valid_hf_repo("a//b"));
  // The owner part is one accented letter in UTF-8. A character test that depends on the locale
  // could let such bytes in.
  EXPECT_FALSE(cm::valid_hf_repo("\xc3\xa9/b"));
}

// ---- cloud

value base_cloud() {
  // The members are deliberately not in name order here, so the canonical text compared below also
  // proves the sorting.
  return object{{"wire", "openai-chat-v1"}, {"schema_version", 2}, {"provider", "deepseek"},
                {"model", "deepseek-chat"}, {"family", "cloud"},   {"context_tokens", 65536},
                {"max_output_tokens", 8192}};
}

// The prefix tells which stage refused the value: "read" for wrong types, unknown names and
// missing members, "valid" for values that read well but break a rule.
std::string cloud_outcome(const value& v) {
  auto m = cm::CloudProfileManifest::deserialize(v);
  if (!m) return "read: " + m.error().to_string();
  // validated() takes the manifest over by move and hands it back in its result, so m is not used
  // again after this call.
  auto valid = std::move(*m).validated();
  if (!valid) return "valid: " + valid.error().to_string();
  return "ok";
}

// Covers detection, canonical bytes and id, then runs a table of edits through both stages.
TEST(CloudManifest, ReadValidateAndId) {
  ASSERT_TRUE(cm::is_cloud_manifest(base_cloud()));
  auto m = cm::CloudProfileManifest::deserialize(base_cloud());
  ASSERT_TRUE(m) << m.error().to_string();
  const auto bytes = m->canonical_json();
  EXPECT_EQ(
      std::string(bytes.begin(), bytes.end()),
      R"({"context_tokens":65536,"family":"cloud","max_output_tokens":8192,"model":"deepseek-chat","provider":"deepseek","schema_version":2,"wire":"openai-chat-v1"})");
  EXPECT_EQ(m->derive_profile_id(),
            "cvp1:595bce607085cbde88a5e8a5ce26e06f686819a9deaaffd6d6346c01b172c1f0");
  // The fields of a cloud manifest can be assigned directly, so a copy may be changed after
  // reading. Changing the provider alone has to give another id, since it is part of the hashed
  // bytes.
  auto other = *m;
  other.provider = cm::CloudProviderId::openrouter;
  EXPECT_NE(other.derive_profile_id(), m->derive_profile_id());
  // canonical_json and the id do not validate.
  auto invalid = *m;
  // 1 lies below the minimum of 1024, yet an id of full length still comes out. Code that needs a
  // valid manifest has to call validated() before it relies on the id.
  invalid.context_tokens = 1;
  EXPECT_EQ(invalid.derive_profile_id().size(), 69u);

  // Returns a complete edited manifest, not an edit to run later as in the model manifest test.
  const auto set = [](std::string key, value v) {
    value b = base_cloud();
    b.as_object()[key] = v;
    return b;
  };
  // Holds set by reference, so it may be used only while set is in scope.
  const auto set2 = [&](std::string k1, value v1, std::string k2, value v2) {
    value b = set(k1, v1);
    b.as_object()[k2] = v2;
    return b;
  };
  struct Case {
    value v;
    std::string outcome;
  };
  // Limits are tested on both sides: 1023 fails and 1024 passes, 2000000 passes and 2000001 fails.
  // 4294967296 is one more than u32 can hold, so it fails in reading and never reaches the range
  // rule. A wrong schema version also reads well here and is refused only by validated(), where it
  // is checked before the context size; the model id is checked before the output limit.
  const Case cases[] = {
      {set("model", S(std::string(100, 'm'))), "ok"},
      {set("model", S(std::string(101, 'm'))),
       "valid: model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum"},
      {set("model", ""), "valid: model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum"},
      {set("model", ".x"),
       "valid: model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum"},
      {set("model", "-x"),
       "valid: model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum"},
      {set("model", "a:b"),
       "valid: model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum"},
      {set("model", "a b"),
       "valid: model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum"},
      {set("model", "\xc3\xa9"),
       "valid: model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum"},
      {set("model", "deepseek/deepseek-r1.5-0528"), "ok"},
      {set("context_tokens", 1023), "valid: context_tokens out of range (1024..=2_000_000)"},
      {set("context_tokens", 1024), "ok"},
      {set("context_tokens", 2000000), "ok"},
      {set("context_tokens", 2000001), "valid: context_tokens out of range (1024..=2_000_000)"},
      {set("max_output_tokens", 0), "valid: max_output_tokens out of range (1..=1_000_000)"},
      {set("max_output_tokens", 1), "ok"},
      {set("max_output_tokens", 1000000), "ok"},
      {set("max_output_tokens", 1000001), "valid: max_output_tokens out of range (1..=1_000_000)"},
      {set("schema_version", 1), "valid: schema_version must be 2"},
      {set("schema_version", 3), "valid: schema_version must be 2"},
      {set2("schema_version", 3, "context_tokens", 5), "valid: schema_version must be 2"},
      {set2("model", "", "max_output_tokens", 0),
       "valid: model id must be 1..=100 chars of [A-Za-z0-9._/-] starting alnum"},
      {set("provider", "DeepSeek"),
       "read: unknown variant `DeepSeek`, expected `deepseek` or `openrouter`"},
      {set("provider", object{{"openrouter", nullptr}}), "ok"},
      {set("provider", object{}), "read: invalid value: map, expected map with a single key"},
      {set("provider", 1), "read: invalid type: integer `1`, expected string or map"},
      {set("wire", "openai-chat-v2"),
       "read: unknown variant `openai-chat-v2`, expected `openai-chat-v1`"},
      {set("family", "Cloud"), "read: unknown variant `Cloud`, expected `cloud`"},
      {set("context_tokens", 4294967296),
       "read: invalid value: integer `4294967296`, expected u32"},
      {set("display_name", "x"),
       "read: unknown field `display_name`, expected one of `schema_version`, `family`, "
       "`provider`, `model`, `context_tokens`, `max_output_tokens`, `wire`"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_outcome(c.v), c.outcome) << c.outcome;
  // Leaving a member out needs its own value, because set can only replace or add one.
  value no_wire = base_cloud();
  no_wire.as_object().erase("wire");
  EXPECT_EQ(cloud_outcome(no_wire), "read: missing field `wire`");

  // "Cloud" is not a cloud manifest; as a model manifest it fails on its extra members.
  const value capital = set("family", "Cloud");
  EXPECT_FALSE(cm::is_cloud_manifest(capital));
  // rfind with position 0 tests for a prefix, which leaves out the long list of expected names.
  // base_cloud puts "wire" first, but the error names "context_tokens", the first unknown member
  // by name, so members are visited in name order.
  EXPECT_EQ(read_error(capital).rfind("unknown field `context_tokens`", 0), 0u);
}

}  // namespace
