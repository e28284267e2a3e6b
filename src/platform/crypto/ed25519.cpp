#include "platform/crypto/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/codec/fatal.hpp"
#include "platform/crypto/texts.hpp"

namespace platform::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL reads a null pointer with length zero badly in some paths; give it a real one.
const unsigned char* data_or_empty(std::span<const std::uint8_t> bytes) {
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

// p = 2^255 - 19 and d = -121665/121666 mod p, big-endian hex.
constexpr const char* kFieldPrime =
    "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
constexpr const char* kCurveD = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";

// True when the 32 bytes decompress to a point: x^2 = (y^2 - 1) / (d y^2 + 1) has a root.
// OpenSSL only finds out inside verification, but callers must refuse such keys up front.
bool decompresses(std::span<const std::uint8_t, 32> encoded) {
  std::array<unsigned char, 32> y_le;
  std::copy(encoded.begin(), encoded.end(), y_le.begin());
  y_le[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) platform::codec::fatal(texts::kOutOfMemory);
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* w = BN_CTX_get(ctx.get());
  // u/v is a square exactly when u·v is (v is never zero: -1/d is not a square), and the
  // Jacobi symbol of u·v modulo the prime p says which without an inverse or an
  // exponentiation, a fraction of their cost on every key read.
  bool ok = w != nullptr && BN_hex2bn(&p, kFieldPrime) != 0 && BN_hex2bn(&d, kCurveD) != 0 &&
            BN_lebin2bn(y_le.data(), 32, y) != nullptr && BN_nnmod(y, y, p, ctx.get()) &&
            BN_mod_sqr(y2, y, p, ctx.get()) && BN_mod_sub(u, y2, BN_value_one(), p, ctx.get()) &&
            BN_mod_mul(v, d, y2, p, ctx.get()) && BN_mod_add(v, v, BN_value_one(), p, ctx.get()) &&
            BN_mod_mul(w, u, v, p, ctx.get());
  const int symbol = ok ? BN_kronecker(w, p, ctx.get()) : -2;
  if (symbol == -2) platform::codec::fatal(texts::kBigNumberFailed);
  // A square (or zero) gives 1 (or 0).
  const bool square = symbol >= 0;
  BN_CTX_end(ctx.get());
  return square;
}

}  // namespace

// Setting up a signing context (a provider lookup and a key context) costs microseconds on every
// signature, so each key keeps the contexts it has set up; a context serves one signature at a
// time.
struct Ed25519SigningKey::Key {
  explicit Key(PkeyPtr k) : pkey(std::move(k)) {}

  PkeyPtr pkey;
  mutable std::mutex idle_lock;  // held only to move a context in or out
  mutable std::vector<MdCtxPtr> idle;
  mutable std::atomic<bool> reuse_refused{false};

  MdCtxPtr fresh_context() const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
      platform::codec::fatal(texts::kSigningFailed);
    }
    return ctx;
  }
  MdCtxPtr take() const {
    {
      std::lock_guard lock(idle_lock);
      if (!idle.empty()) {
        MdCtxPtr ctx = std::move(idle.back());
        idle.pop_back();
        return ctx;
      }
    }
    return fresh_context();
  }
  void give_back(MdCtxPtr ctx) const {
    if (reuse_refused.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(idle_lock);
    idle.push_back(std::move(ctx));
  }
};

struct Ed25519VerifyingKey::Key {
  PkeyPtr pkey;
};

Ed25519SigningKey Ed25519SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) platform::codec::fatal(texts::kKeyFromSeedFailed);
  Ed25519SigningKey key;
  std::size_t length = key.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.data(), &length) != 1 ||
      length != key.public_key_.size()) {
    platform::codec::fatal(texts::kPublicKeyDerivationFailed);
  }
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  key.key_ = std::make_shared<const Key>(std::move(pkey));
  return key;
}

Ed25519SigningKey::~Ed25519SigningKey() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

Ed25519Signature Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature signature;
  auto attempt = [&](EVP_MD_CTX* ctx) {
    std::size_t length = signature.size();
    return EVP_DigestSign(ctx, signature.data(), &length, data_or_empty(message), message.size()) ==
               1 &&
           length == signature.size();
  };
  MdCtxPtr ctx = key_->take();
  if (attempt(ctx.get())) {
    key_->give_back(std::move(ctx));
    return signature;
  }
  // A library that will not sign twice with one context: a new one each time, none kept.
  ERR_clear_error();
  key_->reuse_refused.store(true, std::memory_order_relaxed);
  ctx = key_->fresh_context();
  if (!attempt(ctx.get())) platform::codec::fatal(texts::kSigningFailed);
  return signature;
}

std::expected<Ed25519VerifyingKey, CryptoError> Ed25519VerifyingKey::from_bytes(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) {
    return std::unexpected(CryptoError::make<CryptoError::Kind::KeyLength>());
  }
  if (!decompresses(bytes.first<32>())) {
    return std::unexpected(CryptoError::make<CryptoError::Kind::KeyNotOnCurve>());
  }
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size()));
  if (!pkey) return std::unexpected(CryptoError::make<CryptoError::Kind::KeyRefused>());
  Ed25519VerifyingKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  key.key_ = std::make_shared<const Key>(Key{std::move(pkey)});
  return key;
}

bool Ed25519VerifyingKey::verify(std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t> signature) const {
  if (signature.size() != 64) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) platform::codec::fatal(texts::kOutOfMemory);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data_or_empty(message),
                          message.size()) == 1;
}

}  // namespace platform::crypto
