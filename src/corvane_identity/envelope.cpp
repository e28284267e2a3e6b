#include "corvane_identity/envelope.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/json/write.hpp"

namespace corvane_identity::envelope {
namespace {

// Both forms are objects of texts only, so they are written member by member, in the sorted
// order the canonical writer would give them, with its string escaping: every request signs
// one, and a JSON tree for six texts would cost more than the rest of the envelope.
struct Member {
  std::string_view key;  // "\"name\":" as written
  std::string_view value;
};

template <std::size_t N>
std::string write_members(const Member (&members)[N]) {
  std::size_t size = 2;
  for (const auto& m : members) size += m.key.size() + m.value.size() + 3;
  std::string out;
  out.reserve(size + 16);  // a few escapes fit without growing
  out.push_back('{');
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out.push_back(',');
    out += members[i].key;
    platform::json::append_string(out, members[i].value);
  }
  out.push_back('}');
  return out;
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const SignedEnvelope& envelope) {
  boost::json::object object(out.storage());
  object.reserve(7);
  object.emplace("installationId", envelope.installationId);
  object.emplace("method", envelope.method);
  object.emplace("path", envelope.path);
  object.emplace("ts", envelope.ts);
  object.emplace("nonce", envelope.nonce);
  object.emplace("bodyDigest", envelope.bodyDigest);
  object.emplace("signature", envelope.signature);
  out = std::move(object);
}

std::vector<std::uint8_t> payload_canonical_json(std::string_view installation_id,
                                                 std::string_view method, std::string_view path,
                                                 std::string_view ts, std::string_view nonce,
                                                 std::string_view body_digest) {
  const std::string text = write_members({{"\"bodyDigest\":", body_digest},
                                          {"\"installationId\":", installation_id},
                                          {"\"method\":", method},
                                          {"\"nonce\":", nonce},
                                          {"\"path\":", path},
                                          {"\"ts\":", ts}});
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string canonical_json(const SignedEnvelope& e) {
  return write_members({{"\"bodyDigest\":", e.bodyDigest},
                        {"\"installationId\":", e.installationId},
                        {"\"method\":", e.method},
                        {"\"nonce\":", e.nonce},
                        {"\"path\":", e.path},
                        {"\"signature\":", e.signature},
                        {"\"ts\":", e.ts}});
}

}  // namespace corvane_identity::envelope
