/*
 * Serialises a model into one in-memory GGUF byte vector. Metadata pairs are encoded at once into
 * a running buffer, while tensors are held as whole records until finish() joins header, pairs,
 * descriptions and data. Descriptions come before the data, so offsets are worked out from the
 * sizes. Repeated keys, or data that disagrees with its dimensions, are written as given.
 * float_to_half stands apart and yields the bit pattern for F16 elements.
 */
#include "testbed/tiny_model/gguf_writer.hpp"

#include <bit>

namespace testbed::tiny_model {

void ByteWriter::f32(float v) {
  u32(std::bit_cast<std::uint32_t>(v));
}

void ByteWriter::str(std::string_view s) {
  u64(s.size());
  raw(s);
}

// The alignment is a divisor and must not be zero; a size already on the boundary gains no bytes.
void ByteWriter::pad_to(std::size_t alignment) {
  while (bytes_.size() % alignment != 0) bytes_.push_back(0);
}

// Returns the shared buffer after the key and type id, so the caller must append exactly one
// matching value before starting another pair.
ByteWriter& GgufBuilder::begin(std::string_view key, GgufType type) {
  ++n_kv_;
  kv_.str(key);
  kv_.u32(static_cast<std::uint32_t>(type));
  return kv_;
}

void GgufBuilder::add_u8(std::string_view key, std::uint8_t v) {
  begin(key, GgufType::u8).u8(v);
}
void GgufBuilder::add_u32(std::string_view key, std::uint32_t v) {
  begin(key, GgufType::u32).u32(v);
}
void GgufBuilder::add_i32(std::string_view key, std::int32_t v) {
  begin(key, GgufType::i32).i32(v);
}
void GgufBuilder::add_u64(std::string_view key, std::uint64_t v) {
  begin(key, GgufType::u64).u64(v);
}
void GgufBuilder::add_f32(std::string_view key, float v) {
  begin(key, GgufType::f32).f32(v);
}
void GgufBuilder::add_bool(std::string_view key, bool v) {
  begin(key, GgufType::boolean).u8(v ? 1 : 0);
}
void GgufBuilder::add_str(std::string_view key, std::string_view v) {
  begin(key, GgufType::string).str(v);
}

void GgufBuilder::add_str_array(std::string_view key, const std::vector<std::string>& v) {
  auto& w = begin(key, GgufType::array);
  // An array is its element type id, a u64 count, then bare elements, so an empty one still takes
  // twelve bytes.
  w.u32(static_cast<std::uint32_t>(GgufType::string));
  w.u64(v.size());
  for (const auto& s : v) w.str(s);
}

void GgufBuilder::add_i32_array(std::string_view key, const std::vector<std::int32_t>& v) {
  auto& w = begin(key, GgufType::array);
  w.u32(static_cast<std::uint32_t>(GgufType::i32));
  w.u64(v.size());
  for (auto x : v) w.i32(x);
}

void GgufBuilder::add_f32_array(std::string_view key, const std::vector<float>& v) {
  auto& w = begin(key, GgufType::array);
  w.u32(static_cast<std::uint32_t>(GgufType::f32));
  w.u64(v.size());
  for (auto x : v) w.f32(x);
}

void GgufBuilder::add_raw(std::string_view key, GgufType type,
                          std::span<const std::uint8_t> value) {
  begin(key, type).raw(value);
}

void GgufBuilder::add_tensor(std::string_view name, std::vector<std::uint64_t> ne, TensorType type,
                             std::vector<std::uint8_t> data) {
  tensors_.push_back(Tensor{std::string(name), std::move(ne), type, std::move(data)});
}

std::vector<std::uint8_t> GgufBuilder::finish() const {
  ByteWriter out;
  out.raw(std::string_view("GGUF"));
  out.u32(3);
  out.u64(tensors_.size());
  out.u64(n_kv_);
  out.raw(kv_.bytes());

  // Offsets are relative to the data section and each tensor starts on the alignment.
  std::uint64_t offset = 0;
  for (const auto& t : tensors_) {
    out.str(t.name);
    out.u32(static_cast<std::uint32_t>(t.ne.size()));
    for (auto n : t.ne) out.u64(n);
    out.u32(static_cast<std::uint32_t>(t.type));
    out.u64(offset);
    // Must advance exactly as far as the pad_to after each tensor below: with alignment 32, 12
    // bytes move the offset by 32 and 33 bytes by 64.
    offset += (t.data.size() + alignment_ - 1) / alignment_ * alignment_;
  }
  out.pad_to(alignment_);
  for (const auto& t : tensors_) {
    out.raw(t.data);
    out.pad_to(alignment_);
  }
  return out.take();
}

std::uint16_t float_to_half(float v) {
  const auto x = std::bit_cast<std::uint32_t>(v);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t exp = (x >> 23) & 0xffu;
  std::uint32_t mant = x & 0x7fffffu;
  // The 0x200 bit keeps a NaN's mantissa nonzero, as otherwise it would read as infinity; the
  // payload is dropped.
  if (exp == 0xff) return static_cast<std::uint16_t>(sign | 0x7c00u | (mant != 0 ? 0x200u : 0u));
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  auto round = [](std::uint32_t kept, std::uint32_t rem, std::uint32_t halfway) {
    return (rem > halfway || (rem == halfway && (kept & 1u) != 0)) ? kept + 1 : kept;
  };
  if (e <= 0) {
    // Values below 2^-25 are under half the smallest subnormal, so they become a zero of the same
    // sign, as do float zeros.
    if (e < -10) return sign;
    mant |= 0x800000u;
    // Subnormal halves count units of 2^-24: 2^-15 has e = 0, so 0x800000 >> 14 gives 0x200.
    const int shift = 14 - e;
    const std::uint32_t kept = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1u);
    return static_cast<std::uint16_t>(sign | round(kept, rem, 1u << (shift - 1)));
  }
  // A carry out of the mantissa correctly bumps the exponent (up to infinity).
  const std::uint32_t kept = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  return static_cast<std::uint16_t>(sign | round(kept, mant & 0x1fffu, 0x1000u));
}

}  // namespace testbed::tiny_model
