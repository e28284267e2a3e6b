/*
 * Checks the C-API engine against small seeded models, mostly by comparing its draft verification
 * with a greedy decode run directly on the library's function table. The Verify fixture builds one
 * model and one engine per test, and tests open handles on it and await each engine call to its
 * end with run(). Two helpers read the engine's own slot for a handle, so a test can check that
 * the token list and the KV cache agree with the answer it got. Tests that vary the budget, the
 * bundle or the metrics build their own engines. Backend registration lasts as long as the
 * process, so tests that need to be the first to register run their body in a child process.
 */
#include "corvane_runtime/capi/capi.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace corvane_runtime::capi {
namespace {

namespace fs = std::filesystem;
using platform::async::awaitable;
using platform::async::testing::run;
using testbed::tiny_model::TempModel;
using Tokens = std::vector<std::uint32_t>;

// Context window shared by the engines and the reference decode. The refusal tests derive their
// sizes from it: 257 tokens is the smallest input that no longer fits.
constexpr std::uint32_t kCtx = 256;

// The seed decides the weights, so equal seeds give models that answer alike and different seeds
// give models that diverge. ADD_FAILURE only records the problem and there is no model to hand
// back, hence the abort.
TempModel model_with_seed(std::uint64_t seed) {
  testbed::tiny_model::Options options;
  options.seed = seed;
  auto m = TempModel::create(options);
  if (!m) {
    ADD_FAILURE() << m.error();
    std::abort();
  }
  return std::move(*m);
}

// Leaves the KV cap and the KV budget at their defaults, so a test that needs other limits changes
// the returned copy before building the engine. The verify window of 8 bounds how many drafts one
// call may carry: 8 pass in the tests below and 16 are refused.
CapiConfig config_for(const TempModel& model) {
  CapiConfig c;
  c.bundle_dir = CORVANE_ENGINE_DIR;
  c.model_path = model.path();
  c.n_ctx = kCtx;
  c.n_threads = 1;
  c.verify_window_max = 8;
  return c;
}

// Aborts with the engine's own error text when creation fails, because the callers have no way to
// go on without an engine. Tests about failing creation call LlamaCppCapi::create themselves.
LlamaCppCapi engine_for(const CapiConfig& config) {
  auto e = LlamaCppCapi::create(config);
  if (!e) {
    ADD_FAILURE() << e.error().to_string();
    std::abort();
  }
  return std::move(*e);
}

// Greedy continuation straight on the C API, independent of the engine's sync and verify logic.
Tokens greedy_reference(const LlamaCppCapi& engine, const Tokens& prompt, std::size_t n) {
  // Borrows only the loaded model and the function table. The context, batch and sampler chain are
  // made fresh here, so no handle of the engine is touched and the result cannot be coloured by
  // cached state.
  const auto& inner = *engine.engine().inner;
  const auto& lib = *inner.lib;
  auto params = lib.llama_context_default_params();
  params.n_ctx = kCtx;
  params.n_batch = kCtx;
  params.n_threads = 1;
  params.n_threads_batch = 1;
  ffi::ContextPtr ctx(inner.lib, lib.llama_init_from_model(inner.model.get(), params), nullptr);
  ffi::PooledBatch batch(inner.lib, lib.llama_batch_init(kCtx, 0, 1));
  auto chain = ffi::LlamaLib::build_chain(inner.lib, SamplingParams{});
  // The first pass feeds the whole prompt and each later pass feeds only the token just sampled.
  // With a prompt of 6 and n = 12, positions 0 to 5 go in first, then one token each at positions
  // 6 to 16; the twelfth token is sampled but never decoded. Prompt size plus n - 1 must stay
  // within kCtx.
  Tokens feed = prompt;
  Tokens out;
  std::int32_t pos = 0;
  while (out.size() < n) {
    auto& b = batch.get();
    b.n_tokens = static_cast<std::int32_t>(feed.size());
    for (std::size_t i = 0; i < feed.size(); ++i) {
      b.token[i] = static_cast<std::int32_t>(feed[i]);
      b.pos[i] = pos++;
      b.n_seq_id[i] = 1;
      b.seq_id[i][0] = 0;
      // Only the last token of a pass asks for logits. That leaves a single output row, the one
      // that index -1 selects in the sampling call below.
      b.logits[i] = i + 1 == feed.size() ? 1 : 0;
    }
    EXPECT_EQ(lib.llama_decode(ctx.get(), b), 0);
    const auto t =
        static_cast<std::uint32_t>(lib.llama_sampler_sample(chain->get(), ctx.get(), -1));
    out.push_back(t);
    feed = {t};
  }
  return out;
}

// The library reports the highest position in sequence 0, counted from zero, or -1 when the
// sequence is empty. Adding one turns that into a number of cached positions: 13 becomes 14, and
// -1 becomes 0.
std::size_t kv_positions(const LlamaCppCapi& engine, const ModelHandle& h) {
  auto slot = engine.engine().context(h);
  const auto& lib = *engine.engine().inner->lib;
  return static_cast<std::size_t>(
      lib.llama_memory_seq_pos_max(slot.value()->state.context.memory(), 0) + 1);
}

// Returns a copy of the token list the engine believes is in the cache. Compared with
// kv_positions, it shows whether the engine's bookkeeping and the library's memory still match
// after a rollback.
Tokens held_tokens(const LlamaCppCapi& engine, const ModelHandle& h) {
  return engine.engine().context(h).value()->state.tokens;
}

// Member order matters: model_ is declared before engine_, so it exists when the engine is built
// from its path and is destroyed only after the engine is gone. Each test gets a fresh fixture, so
// handle numbers and caches do not carry over between tests.
class Verify : public ::testing::Test {
 protected:
  Verify() : model_(model_with_seed(1)), engine_(engine_for(config_for(model_))) {}
  ModelHandle open() {
    auto h = run(engine_.load("tiny"));
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    return *h;
  }
  const Tokens prompt_ = {300, 301, 302, 303, 304, 305};
  TempModel model_;
  LlamaCppCapi engine_;
};

TEST_F(Verify, DraftsOfTheSameModelAreAllAcceptedWithTheBonusToken) {
  const auto h = open();
  const Tokens greedy = greedy_reference(engine_, prompt_, 12);
  ASSERT_TRUE(run(engine_.prefill(h, prompt_)).has_value());

  // Twelve reference tokens cover both rounds: 0 to 7 are the drafts, 8 is the bonus token, 9 and
  // 10 are the next drafts and 11 is the second bonus token.
  const Tokens drafts(greedy.begin(), greedy.begin() + 8);
  const auto out = run(engine_.verify_drafts(h, prompt_, drafts, SamplingParams{}));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->accepted, drafts);
  EXPECT_EQ(out->next_token, greedy[8]);
  // The bonus token is returned but not yet decoded, so the handle holds 6 prompt tokens plus 8
  // drafts, which is 14 positions and not 15. The caller has to put the bonus token at the end of
  // its next prefix.
  Tokens expect_held = prompt_;
  expect_held.insert(expect_held.end(), drafts.begin(), drafts.end());
  EXPECT_EQ(held_tokens(engine_, h), expect_held);
  EXPECT_EQ(kv_positions(engine_, h), prompt_.size() + 8);

  // The next round continues from the bonus token and decodes only its own batch.
  Tokens next_prefix = expect_held;
  next_prefix.push_back(greedy[8]);
  const auto again =
      run(engine_.verify_drafts(h, next_prefix, Tokens{greedy[9], greedy[10]}, SamplingParams{}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->accepted, (Tokens{greedy[9], greedy[10]}));
  EXPECT_EQ(again->next_token, greedy[11]);

  // No drafts: the model's own next token after the prefix; temperature 0 with a seed is greedy
  // too.
  SamplingParams cold;
  cold.temperature = 0.0F;
  cold.seed = 7;
  // The handle has moved well past the prompt by now, so asking again with the bare prompt also
  // makes the engine go back to a shorter prefix before it answers.
  const auto none = run(engine_.verify_drafts(h, prompt_, {}, cold));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->accepted.empty());
  EXPECT_EQ(none->next_token, greedy[0]);
}

TEST_F(Verify, DraftsOfAnotherSeedStopAtTheFirstMismatchWithTheGreedyReplacement) {
  const auto h = open();
  const Tokens greedy = greedy_reference(engine_, prompt_, 9);

  const TempModel other = model_with_seed(2);
  auto other_engine = engine_for(config_for(other));
  const Tokens foreign = greedy_reference(other_engine, prompt_, 8);
  // Guarantees a difference within the first 8 tokens. The search loop below has no bound of its
  // own and relies on this to stop inside both vectors.
  ASSERT_NE(foreign, Tokens(greedy.begin(), greedy.begin() + 8));
  std::size_t first_diff = 0;
  while (foreign[first_diff] == greedy[first_diff]) ++first_diff;

  const auto out = run(engine_.verify_drafts(h, prompt_, foreign, SamplingParams{}));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->accepted,
            Tokens(foreign.begin(), foreign.begin() + static_cast<long>(first_diff)));
  // The reference is one token longer than the drafts, and at the first mismatch the engine must
  // give the token its own model would have chosen there.
  EXPECT_EQ(out->next_token, greedy[first_diff]);
  EXPECT_EQ(kv_positions(engine_, h), prompt_.size() + first_diff);

  // A mismatch in the middle keeps the agreeing drafts.
  Tokens mixed(greedy.begin(), greedy.begin() + 3);
  // The altered token can never equal greedy[3]: the result is greedy[3] + 11 minus a multiple of
  // 400, and 11 is no multiple of 400. A value of 399, for example, becomes 10.
  mixed.push_back((greedy[3] + 1) % 400 + 10);
  // This draft agrees with the reference but stands after the wrong one, so it must be dropped as
  // well. The handle ends with 6 + 3 = 9 positions.
  mixed.push_back(greedy[4]);
  const auto mid = run(engine_.verify_drafts(h, prompt_, mixed, SamplingParams{}));
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(mid->accepted, Tokens(greedy.begin(), greedy.begin() + 3));
  EXPECT_EQ(mid->next_token, greedy[3]);
  EXPECT_EQ(kv_positions(engine_, h), prompt_.size() + 3);
  Tokens held = prompt_;
  held.insert(held.end(), greedy.begin(), greedy.begin() + 3);
  EXPECT_EQ(held_tokens(engine_, h), held);

  // Rolling back to another prefix and returning gives the same answers.
  const Tokens detour = {300, 301, 350, 351, 352};
  ASSERT_TRUE(run(engine_.verify_drafts(h, detour, Tokens{7, 8, 9}, SamplingParams{})).has_value());
  EXPECT_EQ(run(engine_.verify_drafts(h, prompt_, mixed, SamplingParams{})), mid);
  EXPECT_EQ(run(engine_.verify_drafts(h, prompt_, foreign, SamplingParams{})), out);
}

TEST_F(Verify, PrefillReusesTheCommonPrefixAndRollsBackTheRest) {
  const auto h = open();
  const auto first = run(engine_.prefill(h, Tokens{1, 2, 3}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, KvCommitment::make(0, Tokens{1, 2, 3}));
  // Repeating a prefill that is already held must give the same commitment as the first one, even
  // though the cache has nothing new to add.
  EXPECT_EQ(run(engine_.prefill(h, Tokens{1, 2, 3})), first);
  const struct {
    Tokens tokens;
    std::size_t positions;
  } steps[] = {{{1, 2, 3, 4}, 4}, {{1, 2, 9}, 3}, {{1, 2}, 2}, {{5}, 1}};
  for (const auto& s : steps) {
    const auto c = run(engine_.prefill(h, s.tokens));
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    EXPECT_EQ(c->end, s.tokens.size());
    EXPECT_EQ(held_tokens(engine_, h), s.tokens);
    EXPECT_EQ(kv_positions(engine_, h), s.positions);
  }
  EXPECT_GT(engine_.metrics().prefill_tokens_per_ms, 0.0);
}

TEST_F(Verify, RefusalsCarryTheirStatusAndCode) {
  const auto h = open();
  // The parentheses matter: this is 257 copies of token 5, while braces would make a vector of two
  // elements.
  const Tokens too_many(kCtx + 1, 5);
  const auto cap = run(engine_.prefill(h, too_many));
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error(),
            api_error({429, "kv_budget_exceeded",
                       "257 tokens exceed the per-handle KV cap of 256 (context window 256); "
                       "the session must not accumulate unbounded KV"}));

  // Raising the per-handle cap above the window lets the same 257 tokens pass the first limit and
  // reach the second. The status changes from 429 to 400, which shows that the cap is tested
  // before the window.
  auto wide = config_for(model_);
  wide.max_handle_tokens = 1000;
  auto wide_engine = engine_for(wide);
  const auto wh = run(wide_engine.load("tiny")).value();
  EXPECT_EQ(run(wide_engine.prefill(wh, too_many)).error(),
            api_error({400, "prompt_too_long", "257 tokens exceed the context window of 256"}));

  // A verification whose drafts would run past the context window.
  const Tokens long_prefix(kCtx - 2, 5);
  EXPECT_EQ(run(engine_.verify_drafts(h, long_prefix, Tokens{1, 2, 3}, SamplingParams{})).error(),
            api_error({400, "prompt_too_long", "257 tokens exceed the context window of 256"}));

  EXPECT_EQ(
      run(engine_.prefill(h, {})).error(),
      RuntimeError::make<RuntimeError::Kind::MalformedResponse>("prefill of empty token span"));
  // A prefix of one token gets the same sync error as an empty one, although it is not empty
  // itself. Verification therefore needs a longer prefix than that.
  EXPECT_EQ(
      run(engine_.verify_drafts(h, Tokens{1}, Tokens{2}, SamplingParams{})).error(),
      RuntimeError::make<RuntimeError::Kind::MalformedResponse>("sync of an empty token span"));
  EXPECT_EQ(
      run(engine_.verify_drafts(h, Tokens{}, Tokens{}, SamplingParams{})).error(),
      RuntimeError::make<RuntimeError::Kind::MalformedResponse>("sync of an empty token span"));
  // Ids outside the vocabulary never reach the library.
  EXPECT_EQ(run(engine_.prefill(h, Tokens{1, 100000})).error(),
            api_error({500, "decode_failed", "llama_decode rc=-1"}));
  // This id has the top bit set and turns negative when converted to the library's signed token
  // type, so a check for large values alone would miss it.
  EXPECT_EQ(run(engine_.verify_drafts(h, prompt_, Tokens{0x80000000U}, SamplingParams{})).error(),
            api_error({500, "decode_failed", "llama_decode rc=-1"}));
  // The handle is still usable after the refusals.
  EXPECT_TRUE(run(engine_.prefill(h, prompt_)).has_value());

  EXPECT_EQ(run(engine_.prefill(ModelHandle{"tiny", 99}, prompt_)).error(),
            RuntimeError::make<RuntimeError::Kind::NotLoaded>(99));
  EXPECT_EQ(run(engine_.load("")).error(),
            RuntimeError::make<RuntimeError::Kind::InvalidProfile>(""));
  // Neither the refused load nor the unknown handle 99 may use up a number, so the next handle
  // directly follows the first.
  EXPECT_EQ(run(engine_.load("tiny")).value().handle, h.handle + 1);
}

// Stands in for the library's sampler and has the same signature, so its address fits the function
// table. It reports failure with -1, which is not a token id.
ffi::LlamaToken failed_sample(ffi::LlamaSampler*, ffi::LlamaContext*, std::int32_t) {
  return -1;
}

TEST_F(Verify, AFailedSampleIsAnErrorNeverToken0) {
  const auto h = open();
  auto& lib = *engine_.engine().inner->lib;
  // Replaces the entry in the table the engine itself calls through. The real pointer is put back
  // before the first ASSERT, since an early return from the test would otherwise leave the stub in
  // place.
  const auto real = std::exchange(lib.llama_sampler_sample, &failed_sample);
  // Drafts of token 0 would all look accepted if a failure read as token 0.
  const Tokens zeros = {0, 0};
  const auto drafted = run(engine_.verify_drafts(h, prompt_, zeros, {}));
  const auto plain = run(engine_.verify_drafts(h, prompt_, {}, {}));
  lib.llama_sampler_sample = real;
  for (const auto* r : {&drafted, &plain}) {
    // The streamed text is evaluated only when the assertion fails, that is when a value is
    // present, so value() is valid there.
    ASSERT_FALSE(r->has_value()) << r->value().accepted.size();
    EXPECT_EQ(r->error().to_string(),
              "http transport failure: capi-adapter: sampler: llama_sampler_sample returned -1");
  }
  // The handle stays usable.
  EXPECT_TRUE(run(engine_.verify_drafts(h, prompt_, {}, {})).has_value());
}

// The window was prepared for 8 drafts and this call brings 16. The refusal must come back as an
// ordinary error, and a call with 4 drafts on the same handle must then succeed.
TEST_F(Verify, WindowWiderThanPreparedIsRefusedCleanly) {
  const auto h = open();
  const Tokens greedy = greedy_reference(engine_, prompt_, 20);
  const auto out = run(engine_.verify_drafts(
      h, prompt_, Tokens(greedy.begin(), greedy.begin() + 16), SamplingParams{}));
  // The library would abort the process on more output rows than the context was made for.
  EXPECT_EQ(out.error(), api_error({500, "decode_failed", "llama_decode rc=-1"}));
  EXPECT_TRUE(run(engine_.verify_drafts(h, prompt_, Tokens(greedy.begin(), greedy.begin() + 4),
                                        SamplingParams{}))
                  .has_value());
}

TEST(Budget, HandlesAreHeldToTheBudgetAndGiveItBackWhenReleased) {
  const TempModel model = model_with_seed(1);
  auto config = config_for(model);
  // 2 layers x 2 KV heads x 256 positions x 16 per head x 4 bytes.
  constexpr std::uint64_t kPerHandle = 65536;
  // One and a half handles: 98304 bytes, or 96 KiB. The first handle takes 64 KiB and fits, while
  // a second would bring the total to 128 KiB and must be refused.
  config.kv_budget_bytes = kPerHandle + kPerHandle / 2;
  auto engine = engine_for(config);
  EXPECT_EQ(engine.engine().inner->kv_bytes_per_handle, kPerHandle);
  {
    // The handle is released at the end of this block, which gives its 64 KiB back. The load after
    // the block succeeds only because of that.
    ScopedHandle first(engine, run(engine.load("tiny")).value());
    EXPECT_EQ(run(engine.load("tiny")).error(),
              api_error({429, "kv_budget_exceeded",
                         "loading another handle would commit ~64 KiB of KV (64 KiB already "
                         "committed across handles) over the 96 KiB adapter budget"}));
    EXPECT_EQ(engine.open_handles(), 1U);
  }
  EXPECT_EQ(engine.open_handles(), 0U);
  const auto again = run(engine.load("tiny"));
  ASSERT_TRUE(again.has_value());
  // A load refused by the budget takes no number.
  EXPECT_EQ(again->handle, 2U);
  EXPECT_TRUE(engine.release(*again).has_value());
  // Releasing a handle twice is an error and not a silent success, so the second call reports
  // handle 2 as not loaded.
  EXPECT_EQ(engine.release(*again).error(), RuntimeError::make<RuntimeError::Kind::NotLoaded>(2));
}

TEST(Construction, OneBundlePerProcessAndTheEngineCanBeBuiltAgain) {
  const TempModel model = model_with_seed(1);
  auto config = config_for(model);
  { (void)engine_for(config); }
  // After the first engine went away, a new one finds its backends still registered.
  auto engine = engine_for(config);
  EXPECT_TRUE(run(engine.load("tiny")).has_value());

  // The same bundle through a link is the same bundle.
  const auto base = fs::temp_directory_path() / fmt::format("corvane-capi-{}", ::getpid());
  fs::create_directories(base);
  fs::create_directory_symlink(CORVANE_ENGINE_DIR, base / "link");
  config.bundle_dir = base / "link";
  EXPECT_TRUE(LlamaCppCapi::create(config).has_value());

  // A copy elsewhere is another bundle.
  fs::copy(CORVANE_ENGINE_DIR, base / "copy",
           fs::copy_options::copy_symlinks | fs::copy_options::recursive);
  // The files are identical to the registered bundle, so only the canonical directory can tell the
  // two apart. The message quotes both canonical paths.
  config.bundle_dir = base / "copy";
  const auto other = LlamaCppCapi::create(config);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().to_string(),
            fmt::format("http transport failure: capi-adapter: a different engine bundle is "
                        "already registered in this process ({}); ADR-031 §2: exactly one pinned "
                        "bundle per process — refusing {}",
                        fs::canonical(CORVANE_ENGINE_DIR).string(),
                        fs::canonical(base / "copy").string()));

  // A bundle that fails the pin check is never loaded.
  { std::ofstream(base / "copy" / "libggml-cpu-x64.so", std::ios::app) << "x"; }
  const auto tampered = LlamaCppCapi::create(config);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_TRUE(tampered.error().detail().starts_with(
      "capi-adapter: pinned library load: engine pin verification failed: bundled file "
      "libggml-cpu-x64.so: sha256 "))
      << tampered.error().detail();

  config.bundle_dir = CORVANE_ENGINE_DIR;
  // With the good bundle restored, creation gets past the library and the registry and fails only
  // at the model file, whose path the error must name.
  config.model_path = base / "missing.gguf";
  EXPECT_EQ(LlamaCppCapi::create(config).error().detail(),
            "capi-adapter: model load: llama_model_load_from_file failed for " +
                (base / "missing.gguf").string());
  fs::remove_all(base);
}

// The first creation fails on the directory name, and that failure is stored for the process, so a
// second attempt with the proper directory must report the same text. The threadsafe style starts
// the child by running the test binary again, so no engine built by an earlier test has registered
// there.
TEST(Construction, FailedRegistrationIsKeptForTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const TempModel model = model_with_seed(1);
        // A bundle directory whose name is not UTF-8, holding links to the real files.
        const auto dir = fs::temp_directory_path() / fmt::format("corvane-\xff-{}", ::getpid());
        fs::create_directories(dir);
        for (const auto& entry : fs::directory_iterator(CORVANE_ENGINE_DIR)) {
          // Links to canonical targets keep the contents identical to the real bundle, so the pin
          // check passes and the directory name is the only thing left to fail.
          fs::create_symlink(fs::canonical(entry.path()), dir / entry.path().filename());
        }
        auto config = config_for(model);
        config.bundle_dir = dir;
        const auto first = LlamaCppCapi::create(config);
        config.bundle_dir = CORVANE_ENGINE_DIR;
        const auto second = LlamaCppCapi::create(config);
        fs::remove_all(dir);
        const std::string want = "capi-adapter: backend registry: bundle dir is not UTF-8";
        std::exit(!first && first.error().detail() == want && !second &&
                          second.error().detail() == want
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The planted file has a name of the libggml-cpu-*.so form, which a directory scan would pick up,
// and a marker file beside it would show that it ran. The child exits with 0 only if the engine
// still served a request and no marker exists, so an engine that merely refused to start does not
// pass.
TEST(Construction, ALibraryPlantedInTheBundleIsNeverOpened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a process of its own: the backends register once per process, from the first bundle.
  EXPECT_EXIT(
      {
        const TempModel model = model_with_seed(1);
        const auto dir = fs::temp_directory_path() / fmt::format("corvane-planted-{}", ::getpid());
        fs::remove_all(dir);
        fs::copy(CORVANE_ENGINE_DIR, dir,
                 fs::copy_options::copy_symlinks | fs::copy_options::recursive);
        fs::copy_file(CORVANE_PLANTED_LIBRARY, dir / "libggml-cpu-planted.so");
        // Also as the working directory, which ggml searches when nothing is registered yet.
        fs::current_path(dir);
        auto config = config_for(model);
        config.bundle_dir = dir;
        bool served = false;
        {
          auto engine = LlamaCppCapi::create(config);
          if (engine) {
            auto h = run(engine->load("tiny"));
            served = h && run(engine->verify_drafts(*h, {300, 301, 302}, {}, {})).has_value();
          }
        }
        const bool ran = fs::exists(dir / "libggml-cpu-planted.so.ran");
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(dir);
        std::exit(served && !ran ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Budget, KvEstimate) {
  // The estimate is layers x KV heads x positions x width per head x 4 bytes: 32 x 8 x 4096 x
  // (4096 / 32) x 4 = 536870912.
  EXPECT_EQ(kv_bytes_estimate(32, 32, 8, 4096, 4096), 536870912U);
  // Zero KV heads counts as one, which gives an eighth of the figure above. Zero heads, layers or
  // positions give 0 in the next cases, without a division by zero.
  EXPECT_EQ(kv_bytes_estimate(32, 32, 0, 4096, 4096), 536870912U / 8);
  EXPECT_EQ(kv_bytes_estimate(32, 0, 8, 4096, 4096), 0U);
  EXPECT_EQ(kv_bytes_estimate(0, 32, 8, 4096, 4096), 0U);
  EXPECT_EQ(kv_bytes_estimate(32, 32, 8, 4096, 0), 0U);
  // An embedding of 32 over 64 heads has a width per head of 0 in integer division, so the whole
  // estimate is 0.
  EXPECT_EQ(kv_bytes_estimate(32, 64, 8, 32, 4096), 0U);
}

TEST_F(Verify, SampledChainsAreSeededAndHandlesRunInParallel) {
  const auto a = open();
  const auto b = open();
  SamplingParams warm;
  warm.temperature = 0.9F;
  warm.top_p = 0.95F;
  warm.top_k = 20;
  warm.seed = 0x1234500000007ULL;  // only the low 32 bits reach the sampler
  SamplingParams same_low = warm;
  same_low.seed = 7;
  // Both results start as errors, so a thread that stored nothing would show up as a failure and
  // not as two equal defaults.
  std::expected<VerifyOutcome, RuntimeError> ra =
      std::unexpected(RuntimeError::make<RuntimeError::Kind::Http>(""));
  std::expected<VerifyOutcome, RuntimeError> rb = ra;
  const Tokens drafts = {310, 311, 312, 313};
  {
    // Each thread uses its own handle and writes only its own result, and both are joined before
    // anything is read. The two seeds share the low 32 bits, 7, so the outcomes must be equal.
    std::thread ta([&] { ra = run(engine_.verify_drafts(a, prompt_, drafts, warm)); });
    std::thread tb([&] { rb = run(engine_.verify_drafts(b, prompt_, drafts, same_low)); });
    ta.join();
    tb.join();
  }
  ASSERT_TRUE(ra.has_value()) << ra.error().to_string();
  EXPECT_EQ(ra, rb);
}

TEST_F(Verify, AStepWaitingForItsHandleLeavesTheRunTimeThreadFree) {
  const auto h = open();
  auto slot = engine_.engine().context(h).value();
  // Holding the slot's lock here plays the part of another step at work on the same handle, which
  // keeps the prefill waiting for as long as the test needs.
  std::unique_lock busy(slot->lock);
  platform::async::Runtime rt(platform::async::RuntimeOptions{.workers = 1});
  auto waiting = platform::async::spawn(rt, engine_.prefill(h, prompt_));
  // The run time's only thread runs another task while the prefill waits for the handle; a
  // prefill that locked the handle on that thread would hang here.
  auto other = platform::async::spawn(rt, []() -> awaitable<int> { co_return 7; }());
  EXPECT_EQ(other.join_blocking(), 7);
  EXPECT_FALSE(waiting.is_finished());
  busy.unlock();
  // There are two layers of result: the outer one says whether the task was joined, the inner one
  // is the engine's own answer.
  const auto done = waiting.join_blocking();
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << done->error().to_string();
  EXPECT_EQ(held_tokens(engine_, h), prompt_);
}

// An abandoned step runs on to its end on the blocking pool. Waits (up to a minute) until every
// job has let go of the engine, so none of them still decodes while the test tears down.
bool jobs_let_go(const LlamaCppCapi& engine, long holders) {
  const auto& inner = engine.engine().inner;
  for (int i = 0; i < 60000 && inner.use_count() > holders; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return inner.use_count() == holders;
}

TEST_F(Verify, AnAbortedWaitEndsAtOnceAndLeavesTheEngineUsable) {
  const auto h = open();
  const long holders = engine_.engine().inner.use_count();
  {
    auto slot = engine_.engine().context(h).value();
    // With the lock held the prefill cannot finish, so the abort is certain to find it unfinished.
    // The block has to end before jobs_let_go is called, because an abandoned job may still be
    // waiting for this lock.
    std::unique_lock busy(slot->lock);
    auto waiting = platform::async::spawn(engine_.prefill(h, Tokens{1, 2, 3}));
    waiting.abort();
    const auto r = waiting.join_blocking();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(r->error().detail().starts_with("capi-adapter: engine task failed: "))
        << r->error().detail();
  }
  EXPECT_TRUE(jobs_let_go(engine_, holders));
  EXPECT_TRUE(run(engine_.prefill(h, prompt_)).has_value());

  // An open whose caller stopped waiting leaves no handle behind, wherever the abort found it.
  const std::size_t before = engine_.open_handles();
  {
    // Blocks registration of the new handle until the abort has been issued. The lock is given up
    // before the join, so a load already waiting for it can run to its end.
    std::unique_lock registering(engine_.engine().inner->shared->handles_lock);
    auto opening = platform::async::spawn(engine_.load("tiny"));
    opening.abort();
    registering.unlock();
    const auto r = opening.join_blocking();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(r->error().detail().starts_with("capi-adapter: load task failed: "))
        << r->error().detail();
  }
  EXPECT_TRUE(jobs_let_go(engine_, holders));
  // Checked only after the jobs have let go, since an abandoned load could still be adding or
  // removing its handle before then.
  EXPECT_EQ(engine_.open_handles(), before);
  EXPECT_TRUE(run(engine_.load("tiny")).has_value());
  EXPECT_EQ(engine_.open_handles(), before + 1);
}

TEST(Metrics, RecordDecode) {
  const TempModel model = model_with_seed(1);
  auto engine = engine_for(config_for(model));
  EXPECT_EQ(engine.metrics().decode_tokens_per_ms, 0.0);
  engine.record_decode(0, std::chrono::milliseconds(5));
  // A span under a microsecond is ignored. Had it counted, the rate would be about 4004 tokens per
  // millisecond and not 0.
  engine.record_decode(4, std::chrono::nanoseconds(999));
  EXPECT_EQ(engine.metrics().decode_tokens_per_ms, 0.0);
  engine.record_decode(6, std::chrono::milliseconds(2));
  // 6 tokens in 2 ms give 3.0. The earlier calls leave no trace: adding their 5 ms to the total
  // would give about 0.86.
  EXPECT_DOUBLE_EQ(engine.metrics().decode_tokens_per_ms, 3.0);
}

}  // namespace
}  // namespace corvane_runtime::capi
