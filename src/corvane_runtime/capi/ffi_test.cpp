#include "corvane_runtime/capi/ffi.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "corvane_runtime/capi/verify.hpp"

namespace corvane_runtime::capi::ffi {
namespace {

namespace fs = std::filesystem;

// Owns one scratch directory for the length of a test; copying is deleted because two owners would
// both remove the same tree.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / fmt::format("corvane-ffi-{}-{}", ::getpid(), rd());
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a file-system error without throwing, which matters in a
    // destructor. Symbolic links are removed, not followed, so links into the real bundle leave it
    // intact.
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Leaves a regular one-byte file: enough for an existence check, but nothing the dynamic loader
// can open.
void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

TEST(LlamaLib, LoadsEveryEntryOfTheRealBundle) {
  auto lib = LlamaLib::load(CORVANE_ENGINE_DIR);
  ASSERT_TRUE(lib.has_value()) << lib.error().to_string();
  const LlamaLib& l = **lib;
  EXPECT_EQ(l.bundle_dir, fs::path(CORVANE_ENGINE_DIR));
  EXPECT_EQ(l.n_vocab, 0U);
  EXPECT_TRUE(l.ggml.has_value());
  EXPECT_NE(l.llama_model_n_head_kv, nullptr);
  EXPECT_NE(l.ggml_backend_load_all_from_path, nullptr);
  // The records of this build have the sizes and members declared for them.
  const auto layout = check_abi_layout(l);
  EXPECT_TRUE(layout.has_value()) << layout.error().to_string();
  const LlamaContextParams d = l.llama_context_default_params();
  EXPECT_EQ(d.n_ctx, 512U);
  EXPECT_EQ(d.n_batch, 2048U);
  EXPECT_EQ(d.n_seq_max, 1U);
  EXPECT_EQ(d.n_threads, d.n_threads_batch);
}

TEST(LlamaLib, BundleFailuresNameWhatIsMissing) {
  TempDir dir;
  const auto libllama = (dir.path() / "libllama.so").string();
  const auto not_found = "pinned C-API library not found: " + libllama;
  EXPECT_EQ(LlamaLib::load(dir.path()).error(),
            FfiError::make<FfiError::Kind::LibraryNotFound>(libllama));
  EXPECT_EQ(LlamaLib::load(dir.path()).error().to_string(), not_found);
  // A dangling link and, below, a directory of that name give the same error as no file at all;
  // each is removed before the next case takes the name.
  fs::create_symlink(dir.path() / "nowhere.so", dir.path() / "libllama.so");
  EXPECT_EQ(LlamaLib::load(dir.path()).error().to_string(), not_found);
  fs::remove(dir.path() / "libllama.so");
  fs::create_directory(dir.path() / "libllama.so");
  EXPECT_EQ(LlamaLib::load(dir.path()).error().to_string(), not_found);
  fs::remove(dir.path() / "libllama.so");

  // Now the file is there but is no shared library, so the failure comes from the dynamic loader.
  // Only the fixed start and end around the loader's own wording are compared.
  touch(dir.path() / "libllama.so");
  const auto refused = LlamaLib::load(dir.path());
  ASSERT_FALSE(refused.has_value());
  const auto refused_text = refused.error().to_string();
  EXPECT_TRUE(refused_text.starts_with("failed to load pinned libllama.so: ")) << refused_text;
  EXPECT_TRUE(refused_text.ends_with(" (dependencies must sit in the same bundle directory)"));

  const fs::path standin = CORVANE_STANDIN_DIR;
  const auto omit = LlamaLib::load(standin / "omit");
  ASSERT_FALSE(omit.has_value());
  EXPECT_EQ(omit.error().kind(), FfiError::Kind::MissingExport);
  EXPECT_EQ(omit.error().detail(), "llama_memory_seq_pos_max");
  const auto omit_text = omit.error().to_string();
  EXPECT_TRUE(omit_text.starts_with("pinned b11407 C-API export llama_memory_seq_pos_max: "))
      << omit_text;
  EXPECT_NE(omit_text.find("undefined symbol: llama_memory_seq_pos_max"), std::string::npos);

  const auto no_ggml = LlamaLib::load(standin / "noggml");
  ASSERT_FALSE(no_ggml.has_value());
  EXPECT_TRUE(no_ggml.error().to_string().starts_with("ggml library load: "))
      << no_ggml.error().to_string();

  const auto empty_ggml = LlamaLib::load(standin / "emptyggml");
  ASSERT_FALSE(empty_ggml.has_value());
  EXPECT_TRUE(empty_ggml.error().to_string().starts_with(
      "pinned b11407 ggml export ggml_backend_load_all_from_path: "))
      << empty_ggml.error().to_string();
}

TEST(LlamaLib, LinkedLibraryOpensThroughItsTarget) {
  TempDir dir;
  for (const auto* name : {"libllama.so", "libggml.so"}) {
    // canonical() makes each link target absolute; a relative one would be resolved from the
    // temporary directory. bundle_dir must stay the directory asked for, not that of the target.
    fs::create_symlink(fs::canonical(fs::path(CORVANE_ENGINE_DIR) / name), dir.path() / name);
  }
  auto lib = LlamaLib::load(dir.path());
  ASSERT_TRUE(lib.has_value()) << lib.error().to_string();
  EXPECT_EQ((*lib)->bundle_dir, dir.path());
}

TEST(LoadLibrary, LoaderTextsAndNul) {
  const auto missing = load_library("/nonexistent/libx.so");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("No such file or directory"), std::string::npos);
  // The length is given because a view built from the literal alone would end at the NUL. The
  // bytes are '/', 'a', NUL, so the position is 2, counted from zero.
  EXPECT_EQ(load_library(std::string_view("/a\0b", 4)).error().to_string(),
            "nul byte found in provided data at position: 2");
  // A trailing NUL is the terminator, not part of the path.
  EXPECT_TRUE(load_library(std::string_view("libc.so.6\0", 10)).has_value());
}

TEST(LlamaLib, ModelPathChecks) {
  auto lib = LlamaLib::load(CORVANE_ENGINE_DIR);
  ASSERT_TRUE(lib.has_value());
  const auto params = (*lib)->llama_model_default_params();
  // The byte 0xFF cannot occur in UTF-8 and appears in the message as U+FFFD, the three bytes EF
  // BF BD.
  EXPECT_EQ(LlamaLib::load_model(*lib, fs::path("/tmp/\xff.gguf"), params).error().to_string(),
            "model path is not UTF-8: /tmp/\xEF\xBF\xBD.gguf");
  EXPECT_EQ(
      LlamaLib::load_model(*lib, fs::path(std::string("/tmp/a\0b", 8)), params).error().to_string(),
      "model path: nul byte found in provided data at position: 6");
}

TEST(BackendCell, KeepsTheFirstOutcomeForever) {
  // Static so that the lambda can count without a capture.
  static int calls = 0;
  auto lib = LlamaLib::load(CORVANE_ENGINE_DIR);
  ASSERT_TRUE(lib.has_value());
  BackendCell cell;
  const auto failing = [](const LlamaLib&, const fs::path&) -> BackendCell::Value {
    ++calls;
    return FfiError::make<FfiError::Kind::BackendRegistry>(
        FfiError::make<FfiError::Kind::BundleNotUtf8>());
  };
  EXPECT_EQ(std::get<FfiError>(cell.get_or_init(*lib, "/a", failing)).to_string(),
            "backend registry: bundle dir is not UTF-8");
  // A different directory and still the first outcome: the initializer is not run again, even
  // after a failure.
  EXPECT_EQ(std::get<FfiError>(cell.get_or_init(*lib, "/b", failing)).to_string(),
            "backend registry: bundle dir is not UTF-8");
  EXPECT_EQ(calls, 1);
}

TEST(VerifyBackend, OfBundle) {
  TempDir dir;
  using verify::of_bundle;
  using verify::VerifyBackend;
  EXPECT_EQ(of_bundle(dir.path()), std::nullopt);
  touch(dir.path() / "ggml-vulkan.dll");
  EXPECT_EQ(of_bundle(dir.path()), std::nullopt);
  touch(dir.path() / "libllama.so");
  EXPECT_EQ(of_bundle(dir.path()), VerifyBackend::Vulkan);
  fs::remove(dir.path() / "ggml-vulkan.dll");
  touch(dir.path() / "libggml-vulkan.so");
  // A file named libggml-vulkan.so is no sign of Vulkan; ggml-vulkan.dll must be there as a
  // regular file, so the directory of that name below changes nothing either.
  EXPECT_EQ(of_bundle(dir.path()), VerifyBackend::Cpu);
  fs::create_directory(dir.path() / "ggml-vulkan.dll");
  EXPECT_EQ(of_bundle(dir.path()), VerifyBackend::Cpu);
  EXPECT_EQ(of_bundle(CORVANE_ENGINE_DIR), VerifyBackend::Cpu);
}

}  // namespace
}  // namespace corvane_runtime::capi::ffi

namespace corvane_runtime::capi::ffi {
namespace {

TEST(AbiLayout, RefusesRecordsOfAnotherLayout) {
  const fs::path standin = CORVANE_STANDIN_DIR;
  const struct {
    const char* dir;
    std::string want;
  } cases[] = {
      {"layout160",
       "ABI canary failed: the library writes context parameters record of 160 "
       "bytes, declared 168"},
      {"layout176",
       "ABI canary failed: the library writes context parameters record of 176 "
       "bytes, declared 168"},
      {"layout168old",
       "ABI canary failed: context defaults do not match the declared layout "
       "(n_ctx=512, n_batch=2048, n_ubatch=512, n_seq_max=1, n_threads=0, "
       "n_threads_batch=0)"},
  };
  for (const auto& c : cases) {
    auto lib = LlamaLib::load(standin / c.dir);
    ASSERT_TRUE(lib.has_value()) << lib.error().to_string();
    const auto r = check_abi_layout(**lib);
    ASSERT_FALSE(r.has_value()) << c.dir;
    EXPECT_EQ(r.error().to_string(), c.want);
    EXPECT_EQ(r.error().kind(), c.dir == std::string_view("layout168old")
                                    ? FfiError::Kind::LayoutDefaults
                                    : FfiError::Kind::LayoutSize);
  }
}

}  // namespace
}  // namespace corvane_runtime::capi::ffi
