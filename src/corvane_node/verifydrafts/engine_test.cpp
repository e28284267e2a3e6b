// The batch-verify engine and the family engine source on the real in-process engine with tiny
// generated models.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "corvane_node/verifydrafts/engine_source.hpp"
#include "platform/async/task.hpp"
#include "testbed/tiny_model/tiny_model.hpp"
#include "testsupport/corvane_node/verify_peers.hpp"

namespace corvane_node::verifydrafts {
namespace {

using namespace corvane_node::testing::verify_peers;
using corvane_runtime::capi::LlamaCppCapi;

// The guard cases below are worked out against this size, so changing it moves the point at which
// they refuse.
constexpr std::uint32_t kCtx = 256;
constexpr std::uint64_t kPerHandle = 65536;  // KV bytes of one handle of the tiny model at kCtx
const Tokens kPrompt{1, 5, 9, 14, 3, 22};

template <typename T>
T run(boost::asio::awaitable<T> a) {
  // The value() here unwraps only what block_on itself returns; where T is an expected, the caller
  // still has to check or unwrap that one.
  return platform::async::block_on(std::move(a)).value();
}

// The pinned prompt is the root used when engine_for_root gets no root of its own; passing an
// empty one reaches the refusal tested at the end.
FamilyEngineSource capi_source(std::shared_ptr<LlamaCppCapi> capi, Tokens pinned = kPrompt) {
  return FamilyEngineSource(FamilyEngineSource::Capi{"tiny", std::move(pinned), std::move(capi),
                                                     Backend::cpu});
}

TEST(VerifyEngine, AcceptsTheGreedyDraftsAndCorrectsTheFirstDivergentOne) {
  auto model = model_with_seed(1);
  auto capi = capi_for(model);
  // The twelve reference tokens come from decoding one at a time, so the batched engine is checked
  // against an independent path rather than against itself.
  const Tokens g = greedy_one_by_one(*capi, kPrompt, 12);
  ASSERT_EQ(g.size(), 12U);

  auto engine = run(capi_source(capi).engine_for_root(std::nullopt)).value();
  auto* bridge = dynamic_cast<CapiVerifyEngine*>(engine.get());
  ASSERT_NE(bridge, nullptr);

  // A full window of the engine's own choices: all accepted, and the bonus token is the next one.
  auto full = run(engine->verify_window(Tokens(g.begin(), g.begin() + 8), kGreedy)).value();
  // The prefix now holds the prompt and g[0] to g[8]: eight accepted drafts plus the bonus token.
  // The next window therefore has to start at g[9].
  EXPECT_EQ(full, (VerifyOutcome{8, g[8]}));
  // The third draft diverges: two accepted, the engine's choice replaces it.
  Tokens wrong{g[9], g[10], g[11] + 1};
  // Adding 1 makes the last draft differ from the engine's own choice g[11], while the two before
  // it still match.
  auto partly = run(engine->verify_window(wrong, kGreedy)).value();
  EXPECT_EQ(partly, (VerifyOutcome{2, g[11]}));

  Tokens expected = kPrompt;
  expected.insert(expected.end(), g.begin(), g.end());
  // The two windows commit 8 + 1 and 2 + 1 tokens, which is exactly the twelve in g; the rejected
  // draft must not appear.
  EXPECT_EQ(run(bridge->committed()), expected);
}

TEST(VerifyEngine, GuardsRefuseBeforeAnyEngineWorkAndLeaveThePrefixAsItWas) {
  auto model = model_with_seed(1);
  auto capi = capi_for(model);
  Tokens long_root;
  for (std::uint32_t i = 0; i < 250; ++i) long_root.push_back(3 + i % 40);
  auto engine = run(capi_source(capi).engine_for_root(long_root)).value();
  auto* bridge = dynamic_cast<CapiVerifyEngine*>(engine.get());

  struct Case {
    Tokens window;
    RuntimeError error;
  } cases[] = {
      {{},
       RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
           "verify_window with empty draft window")},
      {Tokens(9, 4), corvane_runtime::api_error(
                         {413, "payload_too_large",
                          "draft window 9 exceeds the engine's disclosed batch_window_max 8 "
                          "(before any engine work)"})},
      // 250 + 5 + 1 reaches the context of 256.
      {Tokens(5, 4),
       corvane_runtime::api_error(
           {400, "prompt_too_long", "prefix 250 + draft 5 exceed the context window of 256"})},
  };
  // All cases share one engine, so a refusal that changed the prefix would also show in the
  // comparison after the loop.
  for (const auto& c : cases) {
    auto r = run(engine->verify_window(c.window, kGreedy));
    ASSERT_FALSE(r.has_value()) << c.window.size();
    EXPECT_EQ(r.error(), c.error) << r.error().to_string();
  }
  EXPECT_EQ(run(bridge->committed()), long_root);
  // 250 + 4 + 2 fits.
  EXPECT_TRUE(run(engine->verify_window(Tokens(4, 4), kGreedy)).has_value());
}

TEST(VerifyEngine, SourcesBuildOneEnginePerSessionAndEachGivesItsHandleBack) {
  auto model = model_with_seed(1);
  // Room for two handles at a time only.
  auto capi = capi_for(model, CapiShape{kCtx, 8, 2 * kPerHandle + kPerHandle / 2});
  // The budget is 2.5 * 65536 = 163840 bytes, so a third open handle does not fit and a handle
  // that is not returned soon shows.
  auto source = capi_source(capi);
  {
    // The inner scope matters: both engines must be destroyed before the handle count is compared
    // with zero.
    auto a = run(source.engine_for_root(std::nullopt)).value();
    auto b = run(source.engine_for_root(Tokens{1, 2, 3})).value();
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(capi->open_handles(), 2U);
    auto before_b = run(dynamic_cast<CapiVerifyEngine&>(*b).committed());
    ASSERT_TRUE(run(a->verify_window(Tokens{7, 8}, kGreedy)).has_value());
    // Work on one session's engine must leave the other session's prefix alone.
    EXPECT_EQ(run(dynamic_cast<CapiVerifyEngine&>(*b).committed()), before_b);
  }
  EXPECT_EQ(capi->open_handles(), 0U);
  // With room for two handles, twenty engines in a row succeed only if each one frees its handle
  // before the next is made.
  for (int i = 0; i < 20; ++i) {
    auto e = run(source.engine_for_root(std::nullopt));
    ASSERT_TRUE(e.has_value()) << i << ": " << e.error().to_string();
    ASSERT_TRUE(run((*e)->verify_window(Tokens{7}, kGreedy)).has_value()) << i;
  }
  EXPECT_EQ(capi->open_handles(), 0U);

  auto empty = run(capi_source(capi, {}).engine_for_root(std::nullopt));
  EXPECT_EQ(empty.error(), RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
                               "family engine source configured with an empty pinned prompt"));
  // The refused source must not leave a handle open behind its error.
  EXPECT_EQ(capi->open_handles(), 0U);

  // A ready engine is handed out as it is, to every caller.
  auto ready_engine = run(source.engine_for_root(std::nullopt)).value();
  FamilyEngineSource ready(FamilyEngineSource::Ready{ready_engine});
  EXPECT_EQ(run(ready.engine_for_root(std::nullopt)).value(), ready_engine);
  EXPECT_EQ(run(ready.engine_for_root(Tokens{1})).value(), ready_engine);
  // The one open handle belongs to ready_engine itself; handing it out twice opens no more.
  EXPECT_EQ(capi->open_handles(), 1U);

  auto json = disclosure_json(source);
  // The serialized text is compared as a whole, so the order of the keys counts as well as their
  // values.
  EXPECT_EQ(boost::json::serialize(json), R"({"backend":"cpu","batch_verify":true,"batch_window_max":8})");
}

}  // namespace
}  // namespace corvane_node::verifydrafts
