/*
 * Finds the CPU count, the RAM size and the GPU with the most memory, and caches the answer in the
 * desktop state. The GPU comes from running the engine program with its device listing flag and
 * parsing the output; the RAM comes from the first line of the meminfo file. default_probe picks
 * the program and paths, detect_hardware does the blocking work, and the hardware_of coroutines
 * run it off the event loop through the state's cell. A source that fails costs just its own
 * figure: no GPU, zero RAM or one core.
 */
#include "corvane_desktop/hardware.hpp"

#include <boost/json/object.hpp>
#include <fstream>

#include "corvane_desktop/engine_paths.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_node/engine.hpp"
#include "corvane_resource/linux.hpp"
#include "corvane_resource/parsers.hpp"
#include "platform/async/blocking.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/process/process.hpp"

namespace corvane_desktop::app {

namespace fs = std::filesystem;
namespace json = boost::json;
using corvane_resource::parsers::parse_u64;

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // A first non-space character exists here, so the search from the end finds one too and the
  // length cannot underflow.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// What one line of the listing gives.
struct LineResult {
  // skip ignores the line, device carries a parsed GPU, and stop makes the caller give up the
  // whole listing.
  enum { skip, stop, device } what = skip;
  GpuInfo gpu;
};

// Takes the name and the first memory figure from a device line. For "GPU0: Counted (1024 MiB)"
// the name is "Counted" and the figure is 1024. A line without the separator is skipped as
// ordinary output, while one with the separator but no bracketed figure stops the parse.
LineResult parse_line(std::string_view raw) {
  const std::string_view line = trim(raw);
  const auto sep = line.find(texts::kDeviceSeparator);
  if (sep == std::string_view::npos) return {};
  const std::string_view rest = line.substr(sep + texts::kDeviceSeparator.size());
  // The search runs from the end, so brackets inside the device name stay part of the name.
  const auto open = rest.rfind(texts::kDeviceFigureOpen);
  if (open == std::string_view::npos) return {LineResult::stop, {}};
  const auto close = rest.rfind(')');
  if (close == std::string_view::npos) return {LineResult::stop, {}};
  // The last closing bracket can stand before the last opening one, as in "A) (1024 MiB". Without
  // this check the length computed below would wrap around.
  if (close < open + texts::kDeviceFigureOpen.size()) return {};
  const std::string_view name = trim(rest.substr(0, open));
  const std::string_view inner = rest.substr(open + texts::kDeviceFigureOpen.size(),
                                             close - open - texts::kDeviceFigureOpen.size());
  // Text after a comma is dropped: "1024 MiB, 900 MiB free" gives "1024 MiB". With no comma, find
  // returns npos and the whole text is used.
  const std::string_view first = trim(inner.substr(0, inner.find(',')));
  if (!first.ends_with(texts::kDeviceFigureUnit)) return {};
  const std::string_view number =
      trim(first.substr(0, first.size() - texts::kDeviceFigureUnit.size()));
  if (number.empty()) return {};
  const auto mib = parse_u64(number);
  if (!mib) return {};
  return {LineResult::device, GpuInfo{std::string(name), *mib}};
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads until end of file instead of asking for the size, because files under /proc commonly
  // report a size of zero.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<GpuInfo> parse_device_listing(std::string_view output) {
  std::optional<GpuInfo> kept;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // The last line may lack a newline; the view is then emptied, which ends the loop.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto r = parse_line(line);
    // One stop line discards devices already kept from earlier lines as well.
    if (r.what == LineResult::stop) return std::nullopt;
    // The comparison is strict, so of two devices with equal memory the first listed stays.
    if (r.what == LineResult::device && (!kept || r.gpu.vram_mb > kept->vram_mb))
      kept = std::move(r.gpu);
  }
  return kept;
}

// Uses just the first line and its second token, whatever the label says. "MemTotal: 16384256 kB"
// gives 16384256 / 1000 = 16384. A missing or unparsable number gives 0, the value that means
// unknown.
std::uint64_t ram_mb_of_meminfo(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  std::size_t i = 0;
  auto token = [&]() {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const auto b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    return line.substr(b, i - b);
  };
  (void)token();
  const auto kb = parse_u64(token());
  return kb ? *kb / 1000 : 0;
}

std::optional<std::string> run_device_listing(const fs::path& program,
                                              std::chrono::milliseconds limit) {
  // A program that closed its output early but lingers is bounded by the same deadline.
  auto listed = platform::process::output_blocking(
      platform::process::Command{.program = program,
                                 .args = {std::string(texts::kListDevicesFlag)},
                                 .in = platform::process::Stdio::null,
                                 .err = platform::process::Stdio::null},
      std::chrono::steady_clock::now() + limit);
  // A program that cannot run, misses the deadline or exits with a failure gives no listing, even
  // if it printed something first.
  if (!listed || !listed->status.success()) return std::nullopt;
  // The device name ends up in a JSON answer, which must be valid UTF-8.
  if (!platform::codec::utf8::is_valid(listed->out)) return std::nullopt;
  return std::move(listed->out);
}

HardwareProbe default_probe(const EngineDirs& dirs) {
  HardwareProbe probe;
  probe.gpu_program = engine_gpu_binary_path(dirs);
  // The check is a replaceable function, so a test can supply its own program and accept it.
  probe.pinned = [](const fs::path& program) {
    return corvane_node::engine::verify_engine_variant(program,
                                                       std::string(texts::kEngineVariantVulkan))
        .has_value();
  };
  probe.meminfo = texts::kMeminfoPath;
  return probe;
}

HardwareInfo detect_hardware(const HardwareProbe& probe) {
  HardwareInfo info;
  info.cpu_cores = corvane_resource::available_parallelism().value_or(1);
  // The program is run after the pinned check accepts it and not before. A missing program or an
  // unset check leaves the GPU empty.
  if (probe.gpu_program && probe.pinned && probe.pinned(*probe.gpu_program)) {
    if (auto listing = run_device_listing(*probe.gpu_program, probe.listing_limit)) {
      info.gpu = parse_device_listing(*listing);
    }
  }
  if (auto meminfo = read_text(probe.meminfo)) info.ram_mb = ram_mb_of_meminfo(*meminfo);
  return info;
}

// Temporaries inside co_await expressions are kept out of these coroutines: GCC 12 can destroy
// them twice.
boost::asio::awaitable<HardwareInfo> hardware_of(DesktopState& state, HardwareProbe probe) {
  // Holding the probe by reference works because this frame owns it and stays suspended until
  // get_or_init finishes.
  auto probe_once = [&probe]() -> boost::asio::awaitable<HardwareInfo> {
    // A copy: a cancelled wait leaves the job running after this frame is gone.
    auto job = [probe] { return detect_hardware(probe); };
    HardwareInfo found = co_await platform::async::blocking(std::move(job));
    co_return found;
  };
  const HardwareInfo& info = co_await state.hardware.get_or_init(std::move(probe_once));
  co_return info;
}

boost::asio::awaitable<HardwareInfo> hardware_of(const platform::shell::AppHandle& app,
                                                 DesktopState& state) {
  // A filled cell answers at once, without resolving the engine paths again.
  if (const HardwareInfo* known = state.hardware.get()) co_return *known;
  HardwareProbe probe = default_probe(engine_dirs(app));
  HardwareInfo info = co_await hardware_of(state, std::move(probe));
  co_return info;
}

json::value hardware_json(const HardwareInfo& info) {
  json::object out;
  out["cpu_cores"] = info.cpu_cores;
  // The gpu key is present in both cases, as an object or as null.
  if (info.gpu) {
    out["gpu"] = json::object{{"name", info.gpu->name}, {"vram_mb", info.gpu->vram_mb}};
  } else {
    out["gpu"] = nullptr;
  }
  out["ram_mb"] = info.ram_mb;
  return out;
}

}  // namespace corvane_desktop::app
