/*
 * Builds the device listing by loading the bundle's library, registering its backends and asking
 * ggml's device registry what it holds. The registry functions are looked up by name at run time,
 * and the listing is refused if one is absent. Backends have to be registered before the devices
 * are counted, or theirs would not appear.
 */
#include "engine_server/devices.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include "corvane_runtime/capi/ffi.hpp"
#include "engine_server/texts.hpp"

namespace engine_server {

namespace ffi = corvane_runtime::capi::ffi;

namespace {

using Device = void*;
using CountFn = std::size_t (*)();
using GetFn = Device (*)(std::size_t);
using TextFn = const char* (*)(Device);
using TypeFn = int (*)(Device);
using MemoryFn = void (*)(Device, std::size_t* free, std::size_t* total);
constexpr int kCpuDevice = 0;  // the CPU's device type is the first of the enumeration

// Nothing checks that F matches the real C signature, so the aliases above must agree with the
// library. An absent name gives null.
template <class F>
F symbol(void* lib, const char* name) {
  return reinterpret_cast<F>(::dlsym(lib, name));
}

}  // namespace

std::expected<std::string, StartError> device_listing(const std::filesystem::path& bundle_dir) {
  auto lib = ffi::LlamaLib::load(bundle_dir);
  if (!lib)
    return std::unexpected(StartError::make<StartError::Kind::Library>(std::move(lib.error())));
  if (auto r = (*lib)->load_bundle_backends(); !r) {
    return std::unexpected(StartError::make<StartError::Kind::Library>(std::move(r.error())));
  }
  void* ggml = (*lib)->ggml->get();
  const auto count = symbol<CountFn>(ggml, "ggml_backend_dev_count");
  const auto get = symbol<GetFn>(ggml, "ggml_backend_dev_get");
  const auto name = symbol<TextFn>(ggml, "ggml_backend_dev_name");
  const auto description = symbol<TextFn>(ggml, "ggml_backend_dev_description");
  const auto type = symbol<TypeFn>(ggml, "ggml_backend_dev_type");
  const auto memory = symbol<MemoryFn>(ggml, "ggml_backend_dev_memory");
  if (!count || !get || !name || !description || !type || !memory) {
    return std::unexpected(StartError::make<StartError::Kind::NoDeviceRegistry>());
  }
  std::string out(texts::kDevicesHeader);
  for (std::size_t i = 0; i < count(); ++i) {
    const Device dev = get(i);
    // With only CPU devices the result is the header alone, which is not an error.
    if (dev == nullptr || type(dev) == kCpuDevice) continue;
    std::size_t free = 0, total = 0;
    memory(dev, &free, &total);
    // Bytes become whole MiB, rounded down: 8589934592 prints as 8192. The total is printed first,
    // although the call fills in the free amount first.
    out += fmt::format(texts::kDeviceLine, name(dev), description(dev), total / (1024 * 1024),
                       free / (1024 * 1024));
  }
  return out;
}

}  // namespace engine_server
