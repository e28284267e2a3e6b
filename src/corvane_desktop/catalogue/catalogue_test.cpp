// The catalogue's rules that need no hub: which download progress becomes an event, and which
// model hub repositories and quantisations are taken.
#include <gtest/gtest.h>

#include <chrono>

#include "corvane_desktop/catalogue/catalogue.hpp"
#include "corvane_desktop/catalogue/model_hub_client.hpp"

namespace corvane_desktop::catalogue {
namespace {

TEST(DownloadThrottleTest, FirstLastAndAtMostFourASecondOnPercentOrEverySecond) {
  using Clock = DownloadThrottle::Clock;
  Clock::time_point now{};
  DownloadThrottle t([&] { return now; });
  auto at = [&](int ms, std::uint64_t done, std::optional<std::uint64_t> total) {
    now = Clock::time_point{} + std::chrono::milliseconds(ms);
    return t.pass(done, total);
  };
  EXPECT_TRUE(at(0, 1, 1000));      // the first
  EXPECT_FALSE(at(100, 500, 1000));  // too soon, although 49 percent moved
  EXPECT_TRUE(at(300, 600, 1000));   // a quarter second and a new percent
  EXPECT_FALSE(at(600, 600, 1000));  // no new percent
  EXPECT_FALSE(at(1200, 601, 1000));
  EXPECT_TRUE(at(1300, 602, 1000));  // a second since the last: moving bytes show
  EXPECT_TRUE(at(1310, 1000, 1000));  // the last, at once
  DownloadThrottle unknown([&] { return now; });
  EXPECT_TRUE(unknown.pass(10, std::nullopt));
  now += std::chrono::milliseconds(500);
  EXPECT_FALSE(unknown.pass(20, std::nullopt));
  now += std::chrono::milliseconds(600);
  EXPECT_TRUE(unknown.pass(30, std::nullopt));
}

TEST(ModelHubRules, RepositoryIdsAndQuantisations) {
  struct RepoCase {
    std::string id;
    bool valid;
  } repos[] = {
      {"Owner_1/name-x.y", true}, {"owner/", true}, {"owner", false}, {"/name", false},
      {std::string(101, 'o') + "/n", false}, {std::string(100, 'o') + "/" + std::string(19, 'n'), true},
      {std::string(100, 'o') + "/" + std::string(20, 'n'), false}, {"own er/name", false},
      {"a/b/c", false}, {"../name", false}, {"owner/..", false}, {"./x", false}, {"owner/.", false},
      {"owner/...", true}, {"ow\xc3\xa9/x", false},
  };
  for (const auto& c : repos) EXPECT_EQ(valid_hf_repo(c.id), c.valid) << c.id;

  struct QuantCase {
    std::string path;
    std::string method;  // empty: left out
    int bits;
  } quants[] = {
      {"model-Q4_K_M.gguf", "q4_k_m", 4},   {"model.Q8_0.gguf", "q8_0", 8},
      {"model-IQ4_XS.gguf", "", 0},         {"model-Q4_K.gguf", "", 0},
      {"model-F16.gguf", "", 0},            {"model-Q6_KM.gguf", "", 0},
      {"model-Q4_0_4_4.gguf", "q4_0", 4},   {"Q8_0/model-Q3_K_S.gguf", "q3_k_s", 3},
      {"q5_k_mq5_k_m-q5_k_m.gguf", "q5_k_m", 5}, {"xq2_k.gguf", "", 0},
  };
  for (const auto& c : quants) {
    auto q = quant_of_path(c.path);
    EXPECT_EQ(q ? std::string(q->method) : std::string(), c.method) << c.path;
    if (q) {
      EXPECT_EQ(q->bits, c.bits) << c.path;
    }
  }
}

}  // namespace
}  // namespace corvane_desktop::catalogue
