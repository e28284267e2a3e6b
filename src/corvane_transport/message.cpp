/*
 * Converts wire messages to and from JSON text, and receipts also to and from parsed JSON values.
 * A message is an object with one key, the tag, whose value is the record. Each record type has a
 * Schema pairing field names with member pointers; generic readers and writers walk it and pick an
 * overload by member type, so the field lists are written once. The tag's position in the tag
 * table is also the index of the record type in WireBody, so the two orders must agree. Failures
 * travel back as Result values, and a failed serialize restores the output string.
 */
#include "corvane_transport/message.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "corvane_transport/message_texts.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/json/number.hpp"
#include "platform/json/text_reader.hpp"
#include "platform/json/value_reader.hpp"
#include "platform/json/write.hpp"

namespace corvane_transport::message {

namespace pj = platform::json;
using boost::json::value;
using pj::Result;
using pj::TextReader;

namespace {

// ---- record descriptions: field names, member pointers, and the texts naming the record

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Declared but not defined, so reading or writing a record that has no description below fails to
// compile.
template <class R>
struct Schema;

// Names and member pointers are matched by position alone. Swapping two pointers of the same type
// still compiles but exchanges the two fields on the wire. The order is also the order in which
// fields are written as text. MinArray is the smallest number of elements accepted when a record
// arrives as an array.
#define CORVANE_RECORD(Type, Texts, MinArray, ...)                    \
  template <>                                                         \
  struct Schema<Type> {                                               \
    static constexpr const auto& names = Texts::fields;               \
    static constexpr std::string_view type_text = Texts::type_text;   \
    static constexpr std::string_view short_text = Texts::short_text; \
    static constexpr std::size_t min_array = MinArray;                \
    static constexpr auto members = std::make_tuple(__VA_ARGS__);     \
  };

namespace t = texts;
CORVANE_RECORD(JobReceiptPeer, t::JobReceiptPeer, 3, &JobReceiptPeer::peer_id,
               &JobReceiptPeer::installation_id, &JobReceiptPeer::role)
CORVANE_RECORD(JobReceipt, t::JobReceipt, 16, &JobReceipt::request_id, &JobReceipt::profile_id,
               &JobReceipt::preset, &JobReceipt::mode_id, &JobReceipt::cohort_digest,
               &JobReceipt::peers, &JobReceipt::started_at, &JobReceipt::ended_at,
               &JobReceipt::outcome, &JobReceipt::accepted_tokens, &JobReceipt::verified_tokens,
               &JobReceipt::endpoint_seconds, &JobReceipt::usage_digest, &JobReceipt::budgets,
               &JobReceipt::server_signature, &JobReceipt::requester_signature)
CORVANE_RECORD(ChatMessage, t::ChatMessage, 2, &ChatMessage::role, &ChatMessage::content)
CORVANE_RECORD(Sampling, t::Sampling, 4, &Sampling::temperature, &Sampling::top_p, &Sampling::top_k,
               &Sampling::seed)
CORVANE_RECORD(Handshake, t::Handshake, 9, &Handshake::protocol_version, &Handshake::peer_id,
               &Handshake::installation_id, &Handshake::profile_id, &Handshake::runtime_name,
               &Handshake::runtime_build, &Handshake::ts, &Handshake::nonce, &Handshake::signature)
CORVANE_RECORD(HandshakeAck, t::HandshakeAck, 4, &HandshakeAck::ok, &HandshakeAck::error_code,
               &HandshakeAck::queue_position, &HandshakeAck::eta_ms)
CORVANE_RECORD(InferenceRequest, t::InferenceRequest, 8, &InferenceRequest::request_id,
               &InferenceRequest::profile_id, &InferenceRequest::capability_token,
               &InferenceRequest::messages, &InferenceRequest::sampling,
               &InferenceRequest::max_tokens, &InferenceRequest::deadline_ms,
               &InferenceRequest::stream)
CORVANE_RECORD(TokenDelta, t::TokenDelta, 3, &TokenDelta::request_id, &TokenDelta::delta,
               &TokenDelta::index)
CORVANE_RECORD(Usage, t::Usage, 4, &Usage::prompt_tokens, &Usage::completion_tokens,
               &Usage::prefill_ms, &Usage::decode_ms)
CORVANE_RECORD(StreamError, t::StreamError, 4, &StreamError::request_id, &StreamError::code,
               &StreamError::message, &StreamError::retryable_peer_hint)
CORVANE_RECORD(Cancelled, t::Cancelled, 2, &Cancelled::request_id, &Cancelled::reason)
// A `completed` array may stop after its second element: the receipt is then absent.
CORVANE_RECORD(Completed, t::Completed, 2, &Completed::request_id, &Completed::finish_reason,
               &Completed::job_receipt)
CORVANE_RECORD(Cancel, t::Cancel, 2, &Cancel::request_id, &Cancel::reason)
CORVANE_RECORD(ReceiptAck, t::ReceiptAck, 1, &ReceiptAck::request_id)
CORVANE_RECORD(Accepted, t::Accepted, 3, &Accepted::request_id, &Accepted::queue_position,
               &Accepted::eta_ms)
CORVANE_RECORD(Control, t::Control, 2, &Control::kind, &Control::nonce)
#undef CORVANE_RECORD

template <class R, class M>
using member_t = std::remove_cvref_t<decltype(std::declval<R&>().*std::declval<M>())>;

// Builds the description that the record readers work from. It is shared by the text and the
// parsed-value path, so both apply the same names, optional fields and minimum array length.
template <class R>
pj::RecordShape shape_of() {
  using S = Schema<R>;
  // Bit i is set when member i is a std::optional. For Completed only the third member is one, so
  // the mask is 4. The mask has 64 bits, which limits a record to 64 fields.
  std::uint64_t optional = 0;
  std::apply(
      [&](auto... ptrs) {
        std::size_t i = 0;
        ((optional |= (is_optional<member_t<R, decltype(ptrs)>>::value ? 1ULL : 0ULL) << i++), ...);
      },
      S::members);
  return pj::RecordShape{S::type_text, S::short_text, S::names, optional, S::min_array, false};
}

// Calls f(member pointer) for the member of runtime index i.
template <class Tuple, class F, std::size_t... I>
Result<void> with_member_impl(const Tuple& t, std::size_t i, F&& f, std::index_sequence<I...>) {
  // The fold stops at the matching index. The comma operator yields true even when f fails, so the
  // search ends there and the error stays in r. An index beyond the tuple would call nothing and
  // return success, so callers must pass a valid one.
  Result<void> r;
  ((i == I ? (r = f(std::get<I>(t)), true) : false) || ...);
  return r;
}
// The index is known only at run time, so f is compiled for every member of the tuple. Each member
// type therefore needs an overload that f can call, even if that field never turns up in the
// input.
template <class Tuple, class F>
Result<void> with_member(const Tuple& t, std::size_t i, F&& f) {
  return with_member_impl(t, i, std::forward<F>(f),
                          std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// ---- reading from text, by member type

template <class R>
Result<R> read_text(TextReader& r);

// Moves the value in on success and leaves the slot untouched on failure.
template <class T>
Result<void> store(T& slot, Result<T> v) {
  if (!v) return std::unexpected(std::move(v.error()));
  slot = std::move(*v);
  return {};
}

// The read_into overloads decide which JSON each member type accepts. They have to be declared
// above read_text's definition: argument-dependent lookup doesn't search this unnamed namespace,
// so a later overload would not be found.
Result<void> read_into(TextReader& r, std::string& x) {
  return store(x, r.read_string());
}
Result<void> read_into(TextReader& r, bool& x) {
  return store(x, r.read_bool());
}
Result<void> read_into(TextReader& r, std::uint32_t& x) {
  // The limit passed here is what keeps the narrowing cast below from losing bits: 4294967295 is
  // the largest value that fits.
  auto v = r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::unexpected(v.error());
  x = static_cast<std::uint32_t>(*v);
  return {};
}
Result<void> read_into(TextReader& r, std::uint64_t& x) {
  return store(x, r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"));
}
Result<void> read_into(TextReader& r, double& x) {
  return store(x, r.read_double());
}
// An explicit null ends up the same as a missing field, an empty optional. As the writer leaves
// empty optionals out, a null that was read is not written back as null.
Result<void> read_into(TextReader& r, std::optional<std::uint64_t>& x) {
  auto null = r.read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    x.reset();
    return {};
  }
  std::uint64_t v;
  if (auto s = read_into(r, v); !s) return s;
  x = v;
  return {};
}
Result<void> read_into(TextReader& r, boost::json::value& x) {
  return store(x, r.read_value());
}
Result<void> read_into(TextReader& r, std::vector<ChatMessage>& x) {
  return store(x, read_messages(r));
}
Result<void> read_into(TextReader& r, Sampling& x) {
  return store(x, Sampling::deserialize(r));
}
Result<void> read_into(TextReader& r, std::vector<JobReceiptPeer>& x) {
  // Elements are appended one by one, so anything the vector already held has to go first.
  x.clear();
  return r.read_sequence([&]() -> Result<void> {
    auto peer = read_text<JobReceiptPeer>(r);
    if (!peer) return std::unexpected(peer.error());
    x.push_back(std::move(*peer));
    return {};
  });
}
Result<void> read_into(TextReader& r, std::optional<JobReceipt>& x) {
  auto null = r.read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    x.reset();
    return {};
  }
  auto receipt = JobReceipt::deserialize(r);
  if (!receipt) return std::unexpected(receipt.error());
  x = std::move(*receipt);
  return {};
}

template <class R>
Result<R> read_text(TextReader& r) {
  R out{};
  // The record reader finds out which field comes next and calls back with its index; with_member
  // turns that into a member pointer, and its type selects the read_into overload. Fields that are
  // never reported keep the value from R out{}, which leaves optionals empty.
  auto seen = r.read_record(shape_of<R>(), [&](std::size_t i) {
    return with_member(Schema<R>::members, i, [&](auto ptr) { return read_into(r, out.*ptr); });
  });
  if (!seen) return std::unexpected(seen.error());
  return out;
}

// ---- reading from a parsed value (receipts only)

template <class R>
Result<R> read_tree(const value& v);

Result<void> read_from(const value& v, std::string& x) {
  return store(x, pj::string_from(v));
}
Result<void> read_from(const value& v, std::uint64_t& x) {
  return store(x, pj::unsigned_from(v, std::numeric_limits<std::uint64_t>::max(), "u64"));
}
// Takes a value of whatever JSON kind as it stands, with no check of its shape.
Result<void> read_from(const value& v, boost::json::value& x) {
  x = v;
  return {};
}
Result<void> read_from(const value& v, std::vector<JobReceiptPeer>& x) {
  x.clear();
  return pj::sequence_from(v, [&](const value& e) -> Result<void> {
    auto peer = read_tree<JobReceiptPeer>(e);
    if (!peer) return std::unexpected(peer.error());
    x.push_back(std::move(*peer));
    return {};
  });
}

// The counterpart of read_text for JSON that is already parsed. There are read_from overloads only
// for the member types a receipt uses, so another record type may need more of them before it
// compiles here.
template <class R>
Result<R> read_tree(const value& v) {
  R out{};
  auto seen = pj::record_from(v, shape_of<R>(), [&](std::size_t i, const value& f) {
    return with_member(Schema<R>::members, i, [&](auto ptr) { return read_from(f, out.*ptr); });
  });
  if (!seen) return std::unexpected(seen.error());
  return out;
}

// ---- writing text, by member type

template <class R>
Result<void> write_text(std::string& out, const R& rec);

void append_unsigned(std::string& out, std::uint64_t v) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars always has room and
  // its error code can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

Result<void> write_field(std::string& out, const std::string& x) {
  pj::append_string(out, x);
  return {};
}
Result<void> write_field(std::string& out, bool x) {
  out += x ? "true" : "false";
  return {};
}
Result<void> write_field(std::string& out, std::uint32_t x) {
  append_unsigned(out, x);
  return {};
}
Result<void> write_field(std::string& out, std::uint64_t x) {
  append_unsigned(out, x);
  return {};
}
// JSON has no spelling for NaN or infinity, so such a number fails the whole message. This differs
// from numbers inside a held JSON value, which are written as null.
Result<void> write_field(std::string& out, double x) {
  if (!pj::append_double(out, x, pj::ExponentSign::plus))
    return std::unexpected(
        pj::message_error(pj::Error::Kind::non_finite, std::string(texts::kNonFinite)));
  return {};
}
// A held JSON value (a receipt's `budgets`): members in byte order of their names at every
// level, doubles spelled as the codec spells them everywhere else.
Result<void> write_field(std::string& out, const boost::json::value& x) {
  return pj::write(x, out,
                   {.order = pj::KeyOrder::sorted,
                    .floats = pj::FloatPolicy::write_non_finite_as_null,
                    .exponent = pj::ExponentSign::plus});
}
Result<void> write_field(std::string& out, const Sampling& x) {
  return write_text(out, x);
}
Result<void> write_field(std::string& out, const JobReceipt& x) {
  return write_text(out, x);
}
// The optional must hold a value, since it is dereferenced unchecked. This template has to stay
// below the overloads it forwards to, or it would not find them for standard types.
template <class T>
Result<void> write_field(std::string& out, const std::optional<T>& x) {
  return write_field(out, *x);  // absent members are left out by the record writer
}
// Elements are written with write_text, so this serves lists of records only. An empty list gives
// []. On failure the text written so far stays in out.
template <class T>
Result<void> write_field(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    if (auto r = write_text(out, list[i]); !r) return r;
  }
  out.push_back(']');
  return {};
}

// Writes fields in schema order. On failure out is left with partial text, which the caller must
// discard; WireMessage::serialize does so by cutting back to its starting length.
template <class R>
Result<void> write_text(std::string& out, const R& rec) {
  using S = Schema<R>;
  out.push_back('{');
  bool first = true;
  Result<void> result;
  std::size_t i = 0;
  std::apply(
      [&](auto... ptrs) {
        (([&] {
           // The counter moves on before the early returns below, so that a skipped field still
           // uses up its name. If member 1 is empty, member 2 still gets names[2].
           const std::string_view name = S::names[i++];
           // A fold over the members can't be broken off, so after the first failure the remaining
           // steps return here and leave the error in place.
           if (!result) return;
           const auto& field = rec.*ptrs;
           if constexpr (is_optional<std::remove_cvref_t<decltype(field)>>::value) {
             if (!field) return;
           }
           // The comma depends on what has been written, not on the index, because leading fields
           // may have been left out.
           if (!first) out.push_back(',');
           first = false;
           pj::append_string(out, name);
           out.push_back(':');
           result = write_field(out, field);
         }()),
         ...);
      },
      S::members);
  out.push_back('}');
  return result;
}

// ---- writing a value (receipts only)

template <class R>
value write_tree(const R& rec);

value tree_field(const std::string& x) {
  return value(boost::json::string(x));
}
value tree_field(std::uint64_t x) {
  return value(x);
}
// The copy keeps the member order x already has; write_tree sorts only a record's own field names.
value tree_field(const boost::json::value& x) {
  return x;
}
value tree_field(const std::vector<JobReceiptPeer>& list) {
  boost::json::array arr;
  for (const auto& p : list) arr.push_back(write_tree(p));
  return arr;
}

// Unlike write_text, this gives the object's members in byte order of their names, because a
// Boost.JSON object keeps insertion order and the members are sorted before they go in.
template <class R>
value write_tree(const R& rec) {
  using S = Schema<R>;
  std::vector<std::pair<std::string_view, value>> members;
  std::size_t i = 0;
  std::apply(
      [&](auto... ptrs) { ((members.emplace_back(S::names[i++], tree_field(rec.*ptrs))), ...); },
      S::members);
  // Compares names only, as the paired JSON values have no ordering.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::object obj;
  for (auto& [name, v] : members) obj.emplace(name, std::move(v));
  return obj;
}

// ---- the message

template <std::size_t I>
Result<WireMessage> read_alternative(TextReader& r) {
  using R = std::variant_alternative_t<I, WireBody>;
  auto rec = read_text<R>(r);
  if (!rec) return std::unexpected(rec.error());
  return WireMessage{WireBody(std::in_place_index<I>, std::move(*rec))};
}

// Turns a run-time index into a compile-time one through a table with one reader for each WireBody
// alternative. The index isn't checked, so it must be below the number of alternatives.
template <std::size_t... I>
Result<WireMessage> read_by_index(TextReader& r, std::size_t index, std::index_sequence<I...>) {
  using Fn = Result<WireMessage> (*)(TextReader&);
  static constexpr Fn table[] = {&read_alternative<I>...};
  return table[index](r);
}

pj::Error syntax(const TextReader& r, std::string_view message) {
  return r.error_here(pj::Error::Kind::syntax, std::string(message));
}
pj::Error eof(const TextReader& r, std::string_view message) {
  return r.error_here(pj::Error::Kind::eof, std::string(message));
}

}  // namespace

// ---- public operations

Result<JobReceipt> JobReceipt::deserialize(TextReader& reader) {
  return read_text<JobReceipt>(reader);
}
Result<JobReceipt> JobReceipt::deserialize(const value& v) {
  return read_tree<JobReceipt>(v);
}
value JobReceipt::serialize() const {
  return write_tree(*this);
}

Result<Sampling> Sampling::deserialize(TextReader& reader) {
  return read_text<Sampling>(reader);
}

// Keeps the messages in input order. If one element fails, its error is returned and the messages
// read before it are dropped.
Result<std::vector<ChatMessage>> read_messages(TextReader& reader) {
  std::vector<ChatMessage> out;
  auto r = reader.read_sequence([&]() -> Result<void> {
    auto m = read_text<ChatMessage>(reader);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Control Control::ping() {
  // Sixteen random bytes become a nonce of 32 hex characters.
  const auto bytes = platform::codec::random_array<16>();
  return Control{std::string(texts::kPing), platform::codec::hex_encode(bytes)};
}

Control Control::pong(std::string nonce) {
  return Control{std::string(texts::kPong), std::move(nonce)};
}

// The tag and kind-name tables are both indexed by the variant's position, so adding or moving an
// alternative in WireBody means changing both tables in step.
std::string_view WireMessage::tag() const {
  return texts::kTags[body.index()];
}
std::string_view WireMessage::kind_name() const {
  return texts::kKindNames[body.index()];
}

// Appends to out and keeps what is already there, so several pieces can be built up in one string.
Result<void> WireMessage::serialize(std::string& out) const {
  const std::size_t mark = out.size();
  out.push_back('{');
  pj::append_string(out, tag());
  out.push_back(':');
  auto r = std::visit([&](const auto& rec) { return write_text(out, rec); }, body);
  if (!r) {
    // Removes the opening brace, the tag and the partial record: if out held 10 bytes before the
    // call, it holds those same 10 after a failure.
    out.resize(mark);
    return r;
  }
  out.push_back('}');
  return {};
}

// The match is exact, including case. The error has no position in the input because no reader is
// at hand here; read passes it through the reader's place for that.
Result<std::size_t> WireMessage::read_tag(std::string_view tag) {
  for (std::size_t i = 0; i < texts::kTags.size(); ++i)
    if (texts::kTags[i] == tag) return i;
  return std::unexpected(pj::unknown_variant(tag, texts::kTags));
}

// Expects the reader to stand just after the colon and an index that came from read_tag. It
// consumes the record only, leaving the outer closing brace to the caller.
Result<WireMessage> WireMessage::read_body(TextReader& reader, std::size_t index) {
  return read_by_index(reader, index, std::make_index_sequence<std::variant_size_v<WireBody>>{});
}

// Views the bytes as characters without copying them, so the buffer must stay valid during the
// call.
Result<WireMessage> WireMessage::read(std::span<const std::uint8_t> body) {
  return read(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

Result<WireMessage> WireMessage::read(std::string_view body) {
  TextReader r(body);
  std::string scratch;
  auto c = r.peek_nonws();
  if (!c) return std::unexpected(eof(r, texts::kEofValue));
  if (*c == '"') {
    // A bare tag: never a message, since every record has fields.
    auto s = r.parse_string(scratch);
    if (!s) return std::unexpected(s.error());
    // The tag is looked up first, so an unknown bare tag is reported as unknown and only a known
    // one as having the wrong form.
    if (auto index = read_tag(*s); !index) return std::unexpected(r.place(index.error()));
    return std::unexpected(
        r.place(pj::invalid_type(pj::Unexpected::unit_variant(), texts::kNewtypeVariant)));
  }
  if (*c != '{') return std::unexpected(syntax(r, texts::kExpectedValue));
  // Paired with the leave after the closing brace. The error returns in between skip leave, which
  // does no harm because the reader is local and is dropped with them.
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.advance();
  c = r.peek_nonws();
  if (!c) return std::unexpected(eof(r, texts::kEofObject));
  // An empty object has no tag and so can't name a record type.
  if (*c == '}') return std::unexpected(syntax(r, texts::kExpectedValue));
  if (*c != '"') return std::unexpected(syntax(r, texts::kKeyMustBeString));
  auto key = r.parse_string(scratch);
  if (!key) return std::unexpected(key.error());
  auto index = read_tag(*key);
  if (!index) return std::unexpected(r.place(index.error()));
  if (auto e = r.expect_colon(); !e) return std::unexpected(e.error());
  auto message = read_body(r, *index);
  if (!message) return message;
  c = r.peek_nonws();
  if (!c) return std::unexpected(eof(r, texts::kEofObject));
  // Only the closing brace may follow the record. A second key, as in {"a":{...},"b":{...}}, stops
  // at the comma with this error even if both tags are known.
  if (*c != '}') return std::unexpected(syntax(r, texts::kExpectedValue));
  r.advance();
  r.leave();
  // Runs after the outer object is closed, so that the end of the input is judged too and not just
  // the message itself.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return message;
}

}  // namespace corvane_transport::message
