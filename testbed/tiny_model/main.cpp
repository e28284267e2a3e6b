// tiny-model: writes a tiny llama GGUF model with seeded random weights.

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "testbed/tiny_model/tiny_model.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tiny-model -o PATH [--seed N] [--bpe] [--f32] [--std X]\n"
    "  -o, --out PATH  where to write the model\n"
    "  --seed N        weight seed (default 1); the tokenizer does not depend on it\n"
    "  --bpe           byte-level BPE (\"gpt2\") tokenizer instead of sentencepiece (\"llama\")\n"
    "  --f32           F32 matrices instead of F16\n"
    "  --std X         weight scale (default 0.5)\n"
    "Prints the SHA-256 of the file and its path.\n";

// Status 2 marks a bad command line, as opposed to 1 for a model that could not be written.
int usage_error(std::string_view why) {
  fmt::print(stderr, "tiny-model: {}\n{}", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace tm = testbed::tiny_model;
  tm::Options options;
  std::string_view out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Consumes the next argument by advancing the loop's own index, so it is not parsed again as a
    // flag. When nothing is left it returns an empty view, which the callers treat as a missing
    // value.
    auto value = [&]() -> std::string_view {
      return i + 1 < argc ? argv[++i] : std::string_view{};
    };
    if (arg == "-o" || arg == "--out") {
      out = value();
      if (out.empty()) return usage_error("missing path after -o");
    } else if (arg == "--seed") {
      const auto v = value();
      const auto r = std::from_chars(v.data(), v.data() + v.size(), options.seed);
      // The end pointer must reach the end of the text, so "12x" is refused although 12 was
      // parsed; a number too large for the seed fails through ec.
      if (v.empty() || r.ec != std::errc{} || r.ptr != v.data() + v.size()) {
        return usage_error("--seed needs an unsigned number");
      }
    } else if (arg == "--std") {
      const auto v = value();
      const auto r = std::from_chars(v.data(), v.data() + v.size(), options.init_std);
      if (v.empty() || r.ec != std::errc{} || r.ptr != v.data() + v.size()) {
        return usage_error("--std needs a number");
      }
    } else if (arg == "--bpe") {
      options.tokenizer = tm::Tokenizer::bpe;
    } else if (arg == "--f32") {
      options.weights = tm::Weights::f32;
    } else if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    } else {
      return usage_error(fmt::format("unknown argument {}", arg));
    }
  }
  // Checked after the loop because the flags may come in any order.
  if (out.empty()) return usage_error("no output path");
  const auto written = tm::write_model(std::string(out), options);
  if (!written) {
    fmt::print(stderr, "tiny-model: {}\n", written.error());
    return 1;
  }
  // Hash, two spaces and path: the same line shape that sha256sum prints.
  fmt::print("{}  {}\n", written->sha256, written->path.string());
  return 0;
}
