#pragma once
// A small GGUF v3 writer: the header, typed key/value pairs, tensor descriptions and the aligned
// tensor data. It writes what it is told, in the order it is told, so tests can also build broken
// files with it (ByteWriter gives them the raw pieces).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testbed::tiny_model {

// GGUF value type ids.
enum class GgufType : std::uint32_t {
  u8 = 0,
  i8 = 1,
  u16 = 2,
  i16 = 3,
  u32 = 4,
  i32 = 5,
  f32 = 6,
  boolean = 7,
  string = 8,
  array = 9,
  u64 = 10,
  i64 = 11,
  f64 = 12,
};

// ggml tensor element types used here.
enum class TensorType : std::uint32_t { f32 = 0, f16 = 1 };

// Little-endian byte appender.
class ByteWriter {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void f32(float v);
  // GGUF string: u64 byte length, then the bytes.
  void str(std::string_view s);
  void raw(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void raw(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
  void pad_to(std::size_t alignment);

  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

class GgufBuilder {
 public:
  explicit GgufBuilder(std::uint32_t alignment = 32) : alignment_(alignment) {}

  void add_u8(std::string_view key, std::uint8_t v);
  void add_u32(std::string_view key, std::uint32_t v);
  void add_i32(std::string_view key, std::int32_t v);
  void add_u64(std::string_view key, std::uint64_t v);
  void add_f32(std::string_view key, float v);
  void add_bool(std::string_view key, bool v);
  void add_str(std::string_view key, std::string_view v);
  void add_str_array(std::string_view key, const std::vector<std::string>& v);
  void add_i32_array(std::string_view key, const std::vector<std::int32_t>& v);
  void add_f32_array(std::string_view key, const std::vector<float>& v);
  // A pair whose value bytes (after the type id) the caller wrote itself.
  void add_raw(std::string_view key, GgufType type, std::span<const std::uint8_t> value);

  // ne[0] is the contiguous dimension; data holds the tensor's bytes in ggml layout.
  void add_tensor(std::string_view name, std::vector<std::uint64_t> ne, TensorType type,
                  std::vector<std::uint8_t> data);

  std::uint64_t kv_count() const { return n_kv_; }

  // The whole file: header, pairs, tensor descriptions, zero padding to the alignment, then the
  // tensor data, each tensor padded to the alignment.
  std::vector<std::uint8_t> finish() const;

 private:
  ByteWriter& begin(std::string_view key, GgufType type);

  struct Tensor {
    std::string name;
    std::vector<std::uint64_t> ne;
    TensorType type;
    std::vector<std::uint8_t> data;
  };
  std::uint32_t alignment_;
  std::uint64_t n_kv_ = 0;
  ByteWriter kv_;
  std::vector<Tensor> tensors_;
};

// IEEE-754 half precision, round to nearest even.
std::uint16_t float_to_half(float v);

}  // namespace testbed::tiny_model
