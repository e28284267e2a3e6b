// Why the engine libraries, a model or a sampler chain could not be had through the C API. The
// loader's own text (dlerror) is shown wherever it said something.
#pragma once

#include <cstdint>

#include "corvane_runtime/capi/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_runtime::capi::ffi {

// The detail is the path, library, symbol or record the error is about, for the kinds that
// name one first.
struct FfiErrorSpec {
  enum class Kind : std::uint8_t {
    InteriorNul,        // a path handed to the loader holds a NUL byte: the position
    LibraryOpen,        // dlopen refused: the loader's text
    LibraryOpenSilent,  // dlopen refused without saying why
    LibraryNotFound,    // no libllama.so in the bundle directory: the path
    Canonicalize,       // the library's path could not be resolved: the reason
    PinnedLoad,         // libllama.so did not open: the library, the open error
    MissingExport,      // libllama.so lacks an entry of the table: the symbol, the loader's text
    GgmlLoad,           // libggml.so did not open: the open error
    MissingGgmlExport,  // libggml.so lacks its backend loader: the loader's text
    NoRegistry,         // libggml.so has no backend registry
    BundleNotUtf8,
    BundleDirNul,     // the InteriorNul text
    NoCpuBackend,     // no CPU backend module of the bundle runs here
    CpuBackendLoad,   // the winning module did not register: its path
    BackendRegistry,  // the process-wide registration failed: its error
    ModelNotUtf8,     // the path as displayed (invalid bytes replaced)
    ModelPathNul,     // the InteriorNul text
    ModelLoad,        // the library refused the model file: its path
    ChainInit,
    GreedyInit,
    SamplerAlloc,
    LayoutSize,      // a record by value is written with another extent: record, written, declared
    LayoutDefaults,  // the context defaults read at the declared offsets look wrong: the six
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::InteriorNul, texts::kInteriorNul},
      {Kind::LibraryOpen, texts::kLoaderText},
      {Kind::LibraryOpenSilent, texts::kDlopenSilent},
      {Kind::LibraryNotFound, texts::kLibraryNotFound},
      {Kind::Canonicalize, texts::kCanonicalize},
      {Kind::PinnedLoad, texts::kLoadPinned},
      {Kind::MissingExport, texts::kMissingExport},
      {Kind::GgmlLoad, texts::kGgmlLoad},
      {Kind::MissingGgmlExport, texts::kMissingGgmlExport},
      {Kind::NoRegistry, texts::kNoRegistry},
      {Kind::BundleNotUtf8, texts::kBundleNotUtf8},
      {Kind::BundleDirNul, texts::kBundleDir},
      {Kind::NoCpuBackend, texts::kNoCpuBackend},
      {Kind::CpuBackendLoad, texts::kCpuBackendLoad},
      {Kind::BackendRegistry, texts::kBackendRegistry},
      {Kind::ModelNotUtf8, texts::kModelNotUtf8},
      {Kind::ModelPathNul, texts::kModelPath},
      {Kind::ModelLoad, texts::kModelLoadFailed},
      {Kind::ChainInit, texts::kChainInit},
      {Kind::GreedyInit, texts::kGreedyInit},
      {Kind::SamplerAlloc, texts::kSamplerAlloc},
      {Kind::LayoutSize, texts::kLayoutSize},
      {Kind::LayoutDefaults, texts::kLayoutDefaults},
  };
  static constexpr Kind detail_kinds[] = {
      Kind::LibraryNotFound, Kind::PinnedLoad, Kind::MissingExport, Kind::CpuBackendLoad,
      Kind::ModelNotUtf8,    Kind::ModelLoad,  Kind::LayoutSize};
};
using FfiError = platform::error::Error<FfiErrorSpec>;

}  // namespace corvane_runtime::capi::ffi
