/*
 * Builds the error values for failures around the engine libraries, backends, models and samplers,
 * and turns them into text. A factory stores the kind with the raw pieces that kind needs: a
 * subject, a detail text, up to two numbers or a set of context defaults. The wording is applied
 * later, when `to_string` picks a template by kind and fills it from those same fields, so a
 * factory and its case there must agree on which field holds what. Factories that take another
 * error store its finished text, not the error.
 */
#include "corvane_runtime/capi/ffi_error.hpp"

#include "corvane_runtime/capi/texts.hpp"

namespace corvane_runtime::capi::ffi {

// Only the offset is kept, not the path. `bundle_dir_nul` and `model_path_nul` use the same field,
// and their cases reuse this kind's sentence.
FfiError FfiError::interior_nul(std::size_t position) {
  FfiError e(Kind::InteriorNul);
  e.first_ = position;
  return e;
}
FfiError FfiError::library_open(std::string loader_text) {
  return FfiError(Kind::LibraryOpen, {}, std::move(loader_text));
}
FfiError FfiError::library_not_found(std::string path) {
  return FfiError(Kind::LibraryNotFound, std::move(path));
}
FfiError FfiError::library_open_silent() {
  return FfiError(Kind::LibraryOpenSilent);
}
FfiError FfiError::canonicalize(std::string reason) {
  return FfiError(Kind::Canonicalize, {}, std::move(reason));
}
// The open error is flattened here, so its kind can no longer be told from the result. If `open`
// came from `library_open("x")`, the stored detail is just "x".
FfiError FfiError::pinned_load(std::string library, const FfiError& open) {
  return FfiError(Kind::PinnedLoad, std::move(library), open.to_string());
}
FfiError FfiError::missing_export(std::string symbol, std::string loader_text) {
  return FfiError(Kind::MissingExport, std::move(symbol), std::move(loader_text));
}
FfiError FfiError::ggml_load(const FfiError& open) {
  return FfiError(Kind::GgmlLoad, {}, open.to_string());
}
FfiError FfiError::missing_ggml_export(std::string loader_text) {
  return FfiError(Kind::MissingGgmlExport, {}, std::move(loader_text));
}
FfiError FfiError::no_registry() {
  return FfiError(Kind::NoRegistry);
}
FfiError FfiError::bundle_not_utf8() {
  return FfiError(Kind::BundleNotUtf8);
}
FfiError FfiError::bundle_dir_nul(std::size_t position) {
  FfiError e(Kind::BundleDirNul);
  e.first_ = position;
  return e;
}
FfiError FfiError::no_cpu_backend() {
  return FfiError(Kind::NoCpuBackend);
}
FfiError FfiError::cpu_backend_load(std::string path) {
  return FfiError(Kind::CpuBackendLoad, std::move(path));
}
// Causes can nest: a `cpu_backend_load` error first becomes its full sentence, which then fills
// the registry template as one string.
FfiError FfiError::backend_registry(const FfiError& cause) {
  return FfiError(Kind::BackendRegistry, {}, cause.to_string());
}
FfiError FfiError::model_not_utf8(std::string shown_path) {
  return FfiError(Kind::ModelNotUtf8, std::move(shown_path));
}
FfiError FfiError::model_path_nul(std::size_t position) {
  FfiError e(Kind::ModelPathNul);
  e.first_ = position;
  return e;
}
FfiError FfiError::model_load(std::string path) {
  return FfiError(Kind::ModelLoad, std::move(path));
}
FfiError FfiError::chain_init() {
  return FfiError(Kind::ChainInit);
}
FfiError FfiError::greedy_init() {
  return FfiError(Kind::GreedyInit);
}
FfiError FfiError::sampler_alloc() {
  return FfiError(Kind::SamplerAlloc);
}
// Both sizes have the same type, so the compiler would not notice a swap. A record written as 176
// bytes but declared as 168 gives `first_` 176 and `second_` 168, the order in which the template
// receives them.
FfiError FfiError::layout_size(std::string record, std::size_t written, std::size_t declared) {
  FfiError e(Kind::LayoutSize, std::move(record));
  e.first_ = written;
  e.second_ = declared;
  return e;
}
FfiError FfiError::layout_defaults(const ContextDefaults& defaults) {
  FfiError e(Kind::LayoutDefaults);
  e.defaults_ = defaults;
  return e;
}

std::string FfiError::to_string() const {
  switch (kind_) {
    case Kind::InteriorNul:
      return fmt::format(texts::kInteriorNul, first_);
    case Kind::LibraryOpen:
      // The loader's text is the whole message, with no template around it, so an empty text would
      // give an empty message. The silent kind has a fixed sentence instead.
      return detail_;
    case Kind::LibraryOpenSilent:
      return std::string(texts::kDlopenSilent);
    case Kind::LibraryNotFound:
      return fmt::format(texts::kLibraryNotFound, subject_);
    case Kind::Canonicalize:
      return fmt::format(texts::kCanonicalize, detail_);
    case Kind::PinnedLoad:
      return fmt::format(texts::kLoadPinned, subject_, detail_);
    case Kind::MissingExport:
      return fmt::format(texts::kMissingExport, subject_, detail_);
    case Kind::GgmlLoad:
      return fmt::format(texts::kGgmlLoad, detail_);
    case Kind::MissingGgmlExport:
      return fmt::format(texts::kMissingGgmlExport, detail_);
    case Kind::NoRegistry:
      return std::string(texts::kNoRegistry);
    case Kind::BundleNotUtf8:
      return std::string(texts::kBundleNotUtf8);
    case Kind::BundleDirNul:
      // The inner call writes the NUL position sentence, and the outer one sets it into the bundle
      // directory message.
      return fmt::format(texts::kBundleDir, fmt::format(texts::kInteriorNul, first_));
    case Kind::NoCpuBackend:
      return std::string(texts::kNoCpuBackend);
    case Kind::CpuBackendLoad:
      return fmt::format(texts::kCpuBackendLoad, subject_);
    case Kind::BackendRegistry:
      return fmt::format(texts::kBackendRegistry, detail_);
    case Kind::ModelNotUtf8:
      return fmt::format(texts::kModelNotUtf8, subject_);
    case Kind::ModelPathNul:
      return fmt::format(texts::kModelPath, fmt::format(texts::kInteriorNul, first_));
    case Kind::ModelLoad:
      return fmt::format(texts::kModelLoadFailed, subject_);
    case Kind::ChainInit:
      return std::string(texts::kChainInit);
    case Kind::GreedyInit:
      return std::string(texts::kGreedyInit);
    case Kind::SamplerAlloc:
      return std::string(texts::kSamplerAlloc);
    case Kind::LayoutSize:
      return fmt::format(texts::kLayoutSize, subject_, first_, second_);
    case Kind::LayoutDefaults:
      // The template takes these by position, so their order must match its placeholders.
      return fmt::format(texts::kLayoutDefaults, defaults_.n_ctx, defaults_.n_batch,
                         defaults_.n_ubatch, defaults_.n_seq_max, defaults_.n_threads,
                         defaults_.n_threads_batch);
  }
  // Each kind declared in the header returns inside the switch. This line is reached only by a
  // value without a case, such as a newly added kind, and then shows the bare detail, which may be
  // empty.
  return detail_;
}

}  // namespace corvane_runtime::capi::ffi
