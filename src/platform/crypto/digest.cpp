/*
 * Computes SHA-256 and BLAKE2b-512 through OpenSSL's EVP interface. A state's context is started
 * on construction, fed by update and read by finish, which starts it again for the next message.
 * An OpenSSL failure ends the process through fatal, so callers get no error to handle.
 */
#include "platform/crypto/digest.hpp"

#include <openssl/evp.h>

#include "platform/codec/fatal.hpp"
#include "platform/crypto/texts.hpp"

namespace platform::crypto::detail {
namespace {

// Fetched once: naming a digest by its legacy handle looks it up again at every start.
const EVP_MD* fetched(DigestState::Algorithm algorithm) {
  // Initialised on first use, once even with several threads, and kept for the life of the
  // process. A failed fetch leaves null, which the Context constructor turns into a fatal error.
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* const blake2b512 = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  return algorithm == DigestState::Algorithm::Sha256 ? sha256 : blake2b512;
}

}  // namespace

struct DigestState::Context {
  const EVP_MD* md;
  EVP_MD_CTX* ctx;

  explicit Context(const EVP_MD* digest) : md(digest), ctx(EVP_MD_CTX_new()) {
    if (md == nullptr) platform::codec::fatal(texts::kDigestUnavailable);
    if (ctx == nullptr) platform::codec::fatal(texts::kOutOfMemory);
    start();
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { EVP_MD_CTX_free(ctx); }

  void start() {
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) platform::codec::fatal(texts::kDigestInitFailed);
  }
};

DigestState::DigestState(Algorithm algorithm)
    : context_(std::make_unique<Context>(fetched(algorithm))) {}

// Moving hands over the context, so a moved-from state must be assigned to before it is used
// again.
DigestState::DigestState(DigestState&&) noexcept = default;
DigestState& DigestState::operator=(DigestState&&) noexcept = default;
DigestState::~DigestState() = default;

void DigestState::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) {
    platform::codec::fatal(texts::kDigestUpdateFailed);
  }
}

void DigestState::finish(std::span<std::uint8_t> out) {
  unsigned int length = 0;
  // The size is compared first because EVP_DigestFinal_ex writes the whole digest whatever the
  // span's length: 32 bytes for SHA-256, 64 for BLAKE2b-512.
  if (static_cast<std::size_t>(EVP_MD_get_size(context_->md)) != out.size() ||
      EVP_DigestFinal_ex(context_->ctx, out.data(), &length) != 1 || length != out.size()) {
    platform::codec::fatal(texts::kDigestFinalFailed);
  }
  // A finalised context takes no more updates until it is initialised again.
  context_->start();
}

}  // namespace platform::crypto::detail

namespace platform::crypto {

Sha256Hash sha256(std::span<const std::uint8_t> bytes) {
  return Sha256().update(bytes).finish();
}

Sha256Hash sha256(std::string_view text) {
  return Sha256().update(text).finish();
}

Blake2b512Hash blake2b512(std::span<const std::uint8_t> bytes) {
  return Blake2b512().update(bytes).finish();
}

}  // namespace platform::crypto
