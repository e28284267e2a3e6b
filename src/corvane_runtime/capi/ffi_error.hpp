// Why the engine libraries, a model or a sampler chain could not be had through the C API. The
// loader's own text (dlerror) is kept as the detail wherever it said something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/format/to_string.hpp"

namespace corvane_runtime::capi::ffi {

// The context defaults as the library returned them, for the layout refusal.
struct ContextDefaults {
  std::uint32_t n_ctx = 0;
  std::uint32_t n_batch = 0;
  std::uint32_t n_ubatch = 0;
  std::uint32_t n_seq_max = 0;
  std::int32_t n_threads = 0;
  std::int32_t n_threads_batch = 0;
  friend bool operator==(const ContextDefaults&, const ContextDefaults&) = default;
};

class FfiError {
 public:
  enum class Kind : std::uint8_t {
    InteriorNul,        // a path handed to the loader holds a NUL byte
    LibraryOpen,        // dlopen refused
    LibraryOpenSilent,  // dlopen refused without saying why
    LibraryNotFound,    // no libllama.so in the bundle directory
    Canonicalize,       // the library's path could not be resolved
    PinnedLoad,         // libllama.so did not open
    MissingExport,      // libllama.so lacks an entry of the table
    GgmlLoad,           // libggml.so did not open
    MissingGgmlExport,  // libggml.so lacks its backend loader
    NoRegistry,         // libggml.so has no backend registry
    BundleNotUtf8,
    BundleDirNul,
    NoCpuBackend,     // no CPU backend module of the bundle runs here
    CpuBackendLoad,   // the winning module did not register
    BackendRegistry,  // the process-wide registration failed
    ModelNotUtf8,
    ModelPathNul,
    ModelLoad,  // the library refused the model file
    ChainInit,
    GreedyInit,
    SamplerAlloc,
    LayoutSize,      // a record by value is written with another extent
    LayoutDefaults,  // the context defaults read at the declared offsets look wrong
  };

  static FfiError interior_nul(std::size_t position);
  static FfiError library_open(std::string loader_text);
  static FfiError library_open_silent();
  static FfiError library_not_found(std::string path);
  static FfiError canonicalize(std::string reason);
  static FfiError pinned_load(std::string library, const FfiError& open);
  static FfiError missing_export(std::string symbol, std::string loader_text);
  static FfiError ggml_load(const FfiError& open);
  static FfiError missing_ggml_export(std::string loader_text);
  static FfiError no_registry();
  static FfiError bundle_not_utf8();
  static FfiError bundle_dir_nul(std::size_t position);
  static FfiError no_cpu_backend();
  static FfiError cpu_backend_load(std::string path);
  static FfiError backend_registry(const FfiError& cause);
  // `shown_path` is the path as displayed (invalid bytes replaced).
  static FfiError model_not_utf8(std::string shown_path);
  static FfiError model_path_nul(std::size_t position);
  static FfiError model_load(std::string path);
  static FfiError chain_init();
  static FfiError greedy_init();
  static FfiError sampler_alloc();
  static FfiError layout_size(std::string record, std::size_t written, std::size_t declared);
  static FfiError layout_defaults(const ContextDefaults& defaults);

  Kind kind() const noexcept { return kind_; }
  // The path, library, symbol or record the error is about.
  const std::string& subject() const noexcept { return subject_; }
  // The loader's text, or the display text of the error this one wraps.
  const std::string& detail() const noexcept { return detail_; }
  // The NUL byte's position, or the extent the library writes.
  std::uint64_t position() const noexcept { return first_; }
  std::uint64_t written() const noexcept { return first_; }
  std::uint64_t declared() const noexcept { return second_; }
  const ContextDefaults& defaults() const noexcept { return defaults_; }

  std::string to_string() const;
  friend bool operator==(const FfiError&, const FfiError&) = default;

 private:
  explicit FfiError(Kind kind, std::string subject = {}, std::string detail = {})
      : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)) {}
  Kind kind_;
  std::string subject_;
  std::string detail_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  ContextDefaults defaults_;
};

}  // namespace corvane_runtime::capi::ffi
