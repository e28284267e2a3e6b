/*
 * Decodes JSON values into the reply structs. Each record reader gives `record_from` a constant
 * shape and a callback that takes a field index and a value, and a switch on the index stores the
 * value in a local record. The case numbers follow the order of the names in the shape's field
 * list, so the two must change together. A failure at any depth is passed up in place of the
 * partly filled record.
 */
#include "corvane_tracker_api/records.hpp"

#include <limits>

#include "corvane_tracker_api/texts.hpp"
#include "platform/json/value_reader.hpp"

namespace corvane_tracker_api {
namespace {

namespace pj = platform::json;
using boost::json::value;

// The mask bit for field index `i`: bit(1) | bit(2) is 6. The index must stay below 64, the width
// of the shifted value.
constexpr std::uint64_t bit(std::size_t i) {
  return std::uint64_t{1} << i;
}

pj::Result<void> read_strings(const value& v, std::vector<std::string>& out) {
  // Clearing first makes a second read replace the list instead of adding to it. After a failure
  // `out` may hold the strings before the bad element; the callers then drop the whole record.
  out.clear();
  return pj::sequence_from(v, [&](const value& e) -> pj::Result<void> {
    auto s = pj::string_from(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
    return {};
  });
}

// Both parameters share `T`, so this fits only members of exactly the type the reader returns;
// narrower integers are converted by hand in the readers. On an error `out` is left as it was.
template <class T>
pj::Result<void> assign(pj::Result<T> r, T& out) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// A member where null counts as absent.
template <class T, class Read>
pj::Result<void> assign_nullable(const value& v, std::optional<T>& out, Read read) {
  // Tested before `read` runs, so the reader never has to deal with null itself.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  out = static_cast<T>(std::move(*r));
  return {};
}

// Gives out the record only if reading it succeeded. The returned field set is not looked at, so a
// member that was accepted as missing simply keeps its default from the struct.
template <class T>
pj::Result<T> with_fields(pj::Result<pj::FieldSet> r, T out) {
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

pj::Result<PeerEntry> peer_entry_from(const value& v) {
  // Bit 5 is `capacity_class`, the one member of this record held as an optional.
  static constexpr pj::RecordShape shape{texts::kPeerEntryType,
                                         texts::kPeerEntryShortArray,
                                         texts::kPeerEntryFields,
                                         bit(5),
                                         {},
                                         false};
  PeerEntry out;
  auto r = pj::record_from(v, shape, [&](std::size_t i, const value& f) -> pj::Result<void> {
    switch (i) {
      case 0:
        return assign(pj::string_from(f), out.peer_id);
      case 1:
        return read_strings(f, out.addresses);
      case 2:
        return assign(pj::unsigned_from(f, std::numeric_limits<std::uint64_t>::max(), "u64"),
                      out.queue_ms);
      case 3: {
        // The limit of 255 makes the cast below lossless: 255 is stored as it is, and 256 is an
        // error instead of wrapping to 0.
        auto n = pj::unsigned_from(f, 255, "u8");
        if (!n) return std::unexpected(n.error());
        out.free_slots = static_cast<std::uint8_t>(*n);
        return {};
      }
      case 4:
        return assign(pj::string_from(f), out.last_seen_at);
      case 5:
        return assign_nullable(f, out.capacity_class, pj::string_from);
      // Index 6, the last field.
      default:
        return assign(pj::string_from(f), out.lease_expires_at);
    }
  });
  return with_fields(r, std::move(out));
}

// One bad entry fails the whole list; it is not skipped. An empty array gives an empty vector.
pj::Result<std::vector<PeerEntry>> peer_entries_from(const value& v) {
  std::vector<PeerEntry> out;
  auto r = pj::sequence_from(v, [&](const value& e) -> pj::Result<void> {
    auto entry = peer_entry_from(e);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

pj::Result<LeaseIssued> lease_issued_from(const value& v) {
  static constexpr pj::RecordShape shape{texts::kLeaseIssuedType,
                                         texts::kLeaseIssuedShortArray,
                                         texts::kLeaseIssuedFields,
                                         0,
                                         {},
                                         false};
  LeaseIssued out;
  // The record has a single field, so the index is not needed.
  auto r = pj::record_from(
      v, shape, [&](std::size_t, const value& f) { return assign(pj::string_from(f), out.token); });
  return with_fields(r, std::move(out));
}

pj::Result<Standing> standing_from(const value& v) {
  // Bit 3 is `strikes`, which starts at 0 in the struct.
  static constexpr pj::RecordShape shape{texts::kStandingType,   texts::kStandingShortArray,
                                         texts::kStandingFields, bit(3),
                                         std::size_t{3},         false};
  Standing out;
  auto r = pj::record_from(v, shape, [&](std::size_t i, const value& f) -> pj::Result<void> {
    switch (i) {
      case 0:
        return assign(pj::string_from(f), out.grade);
      case 1:
        return assign(pj::double_from(f), out.served_tok_per_sec);
      case 2:
        return assign(pj::double_from(f), out.served_tokens_decayed);
      default: {
        // The limit is the largest 32-bit value, 4294967295, so the cast below cannot cut off
        // bits.
        auto n = pj::unsigned_from(f, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!n) return std::unexpected(n.error());
        out.strikes = static_cast<std::uint32_t>(*n);
        return {};
      }
    }
  });
  return with_fields(r, std::move(out));
}

pj::Result<Notice> notice_from(const value& v) {
  // Bits 1 to 5 cover each field but `type`, index 0.
  static constexpr pj::RecordShape shape{
      texts::kNoticeType,   texts::kNoticeShortArray,
      texts::kNoticeFields, bit(1) | bit(2) | bit(3) | bit(4) | bit(5),
      std::size_t{1},       false};
  Notice out;
  auto r = pj::record_from(v, shape, [&](std::size_t i, const value& f) -> pj::Result<void> {
    switch (i) {
      case 0:
        return assign(pj::string_from(f), out.type);
      case 1:
        // Both lists go through `read_strings`, which gives null no special meaning, unlike the
        // three members after them.
        return read_strings(f, out.peer_ids);
      case 2:
        return read_strings(f, out.token_nonces);
      case 3:
        // The lambda fixes the limit and the type name, since `assign_nullable` calls its reader
        // with the value alone.
        return assign_nullable(f, out.catalog_version, [](const value& x) {
          return pj::unsigned_from(x, std::numeric_limits<std::uint64_t>::max(), "u64");
        });
      case 4:
        return assign_nullable(f, out.until_at, pj::string_from);
      default:
        return assign_nullable(f, out.reason, pj::string_from);
    }
  });
  return with_fields(r, std::move(out));
}

pj::Result<HeartbeatResponse> heartbeat_response_from(const value& v) {
  // Bits 1 to 5 again leave only index 0, here `lease_expires_at`, outside the mask.
  static constexpr pj::RecordShape shape{
      texts::kHeartbeatType,   texts::kHeartbeatShortArray,
      texts::kHeartbeatFields, bit(1) | bit(2) | bit(3) | bit(4) | bit(5),
      std::size_t{1},          false};
  HeartbeatResponse out;
  auto r = pj::record_from(v, shape, [&](std::size_t i, const value& f) -> pj::Result<void> {
    switch (i) {
      case 0:
        return assign(pj::string_from(f), out.lease_expires_at);
      case 1:
        // The relay members are plain strings, so null is not turned into "absent" for them as it
        // is for the last two fields.
        return assign(pj::string_from(f), out.relay_ticket);
      case 2:
        return assign(pj::string_from(f), out.relay_addr);
      case 3:
        out.notices.clear();
        // Each element is a full record with its own shape; one that does not decode fails the
        // whole heartbeat reply.
        return pj::sequence_from(f, [&](const value& e) -> pj::Result<void> {
          auto n = notice_from(e);
          if (!n) return std::unexpected(n.error());
          out.notices.push_back(std::move(*n));
          return {};
        });
      case 4:
        // Null leaves the standing unset, but a standing that is present and malformed is still an
        // error.
        return assign_nullable(f, out.standing, standing_from);
      default:
        return assign_nullable(f, out.suspended_until_at, pj::string_from);
    }
  });
  return with_fields(r, std::move(out));
}

}  // namespace corvane_tracker_api
