// Ed25519 key parsing and verification, base64 and SHA-256 digests.
//
// OpenSSL supplies the curve arithmetic and the hashes. It takes any 32 bytes as a raw
// public key, so whether a key decodes to a curve point is decided here; the S < L test is
// made here too, so the acceptance rules do not hang on one library version.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "pack-manager/internal.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager {

namespace {

// Adapts an OpenSSL free function to unique_ptr, so each early return below releases whatever was
// allocated.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

std::string_view trim_white_space(std::string_view text) {
  // Trimming needs UTF-8; anything else is kept whole and fails the later checks.
  return base::is_valid_utf8(text) ? base::trim(text) : text;
}

// Returns -1 for any non-hex character, so the caller can reject the key.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// BN_dec2bn allocates a new BIGNUM because the pointer starts null; ownership passes to the
// returned pointer.
BignumPtr bignum_from_decimal(const char* text) {
  BIGNUM* n = nullptr;
  BN_dec2bn(&n, text);
  return BignumPtr(n);
}

// True when some x satisfies -x^2 + y^2 = 1 + d x^2 y^2 for the y that `encoded` holds
// (its low 255 bits, little-endian, taken modulo p).
bool decodes_to_curve_point(const std::array<std::uint8_t, 32>& encoded) {
  // OpenSSL is initialised before any BIGNUM work, as in the other entry points.
  internal::init_crypto();
  BnCtxPtr ctx(BN_CTX_new());
  BignumPtr p(BN_new()), d(BN_new()), y(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()),
      one(BN_new()), exponent(BN_new()), tmp(BN_new());
  // An allocation failure reports "not on the curve", which makes the key malformed.
  if (!ctx || !p || !d || !y || !u || !v || !w || !one || !exponent || !tmp) return false;

  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_one(one.get());
  // d = -121665 / 121666 mod p
  BignumPtr num = bignum_from_decimal("121665");
  BignumPtr den = bignum_from_decimal("121666");
  // Computes p - 121665, which is -121665 taken modulo p.
  BN_sub(num.get(), p.get(), num.get());
  BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());

  std::array<std::uint8_t, 32> y_bytes = encoded;
  // Bit 255 carries the sign of x in Ed25519; it is dropped because only whether some x exists is
  // asked.
  y_bytes[31] &= 0x7f;
  BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get());
  // A y of p or more is reduced to its residue rather than refused.
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());

  BN_mod_sqr(tmp.get(), y.get(), p.get(), ctx.get());                // y^2
  BN_mod_sub(u.get(), tmp.get(), one.get(), p.get(), ctx.get());      // y^2 - 1
  BN_mod_mul(v.get(), d.get(), tmp.get(), p.get(), ctx.get());        // d y^2
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());        // d y^2 + 1
  // When y^2 = 1, x = 0 solves the equation, so no division is needed.
  if (BN_is_zero(u.get())) return true;                                // x = 0
  // When d y^2 + 1 is 0 modulo p, it has no inverse and no x exists.
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());           // x^2 = u / v
  // Euler's criterion: w is a square when w^((p-1)/2) = 1.
  BN_sub(exponent.get(), p.get(), one.get());
  BN_rshift1(exponent.get(), exponent.get());
  BN_mod_exp(tmp.get(), w.get(), exponent.get(), p.get(), ctx.get());
  return BN_is_one(tmp.get());
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void internal::init_crypto() {
  // A function-local static runs its initialiser once, even with concurrent callers; the flags
  // skip loading config files, error strings, cipher and digest tables, and the exit handler.
  static const bool done = [] {
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                                   OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                   OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                               nullptr) == 1;
  }();
  (void)done;
}

namespace detail {

// S < L, L = 2^252 + 27742317777372353535851937790883648493, both little-endian.
bool scalar_is_canonical(std::span<const std::uint8_t, 32> s) {
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // With the top bit set, S is at least 2^255, which exceeds L.
  if (s[31] & 0x80) return false;
  // Bytes are compared from index 31 down because the top byte of a little-endian number is the
  // most significant.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

std::optional<Bytes> decode_signature(std::string_view text) {
  std::optional<Bytes> signature = decode_base64(trim_white_space(text));
  // An Ed25519 signature is R (32 bytes) followed by S (32 bytes); any other length is refused
  // before S is checked.
  if (!signature || signature->size() != 64) return std::nullopt;
  if (!scalar_is_canonical(std::span<const std::uint8_t, 32>(signature->data() + 32, 32))) return std::nullopt;
  return signature;
}

}  // namespace detail

PackResult<VerificationKey> parse_public_key(std::string_view text) {
  std::string_view digits = trim_white_space(text);
  if (digits.size() != 64) return std::unexpected(PackError::malformed_public_key());  // 32 bytes, two digits each
  VerificationKey key;
  for (std::size_t i = 0; i < 32; ++i) {
    int high = hex_value(digits[2 * i]);
    int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(PackError::malformed_public_key());
    // Each pair of digits makes one byte, high digit first: "a1" gives 10 << 4 | 1 = 161.
    key.bytes_[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  // OpenSSL would take any 32 bytes as a raw key, so the curve-point test is what rejects an
  // off-curve key here.
  if (!decodes_to_curve_point(key.bytes_)) return std::unexpected(PackError::malformed_public_key());
  return key;
}

std::optional<Bytes> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    int value = base64_value(c);
    if (value < 0) return std::nullopt;
    // At most 7 leftover bits plus 6 new ones are held, so 32 bits never overflow.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      // For example, "TWE=" becomes "TWE": T and W give 12 bits, which emit 77 and leave 4 bits; E
      // then emits 97 and leaves 2 bits, which are dropped, so the result is two bytes.
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  return out;
}

PackResult<void> verify_signature(std::string_view signature_text, std::string_view payload,
                                  const VerificationKey& key) {
  // Every failure, whether decoding, allocation, setup or a wrong signature, gives the same error,
  // so callers cannot tell which step refused.
  auto invalid = [] { return std::unexpected(PackError::signature_invalid()); };
  std::optional<Bytes> signature = detail::decode_signature(signature_text);
  if (!signature) return invalid();

  internal::init_crypto();
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes().data(), key.bytes().size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return invalid();
  // Ed25519 takes no separate digest, so the digest argument is null and the whole payload is
  // verified in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return invalid();
  int ok = EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  // EVP_DigestVerify returns 1 only for a valid signature; 0 and negative error codes are both
  // treated as invalid.
  if (ok != 1) return invalid();
  return {};
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  internal::Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

std::string sha256_hex(std::string_view bytes) {
  // The characters are read as raw bytes, so the digest equals the span overload's digest for the
  // same bytes.
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool sha256_matches(std::span<const std::uint8_t> bytes, std::string_view expected) {
  return internal::digest_matches(sha256_hex(bytes), expected);
}

bool internal::digest_matches(std::string_view actual, std::string_view expected) {
  // Only `expected` is trimmed and compared ignoring ASCII case, so an upper-case digest followed
  // by a newline, as read from a file, still matches.
  std::string_view wanted = trim_white_space(expected);
  return base::equal_ignoring_ascii_case(actual, wanted);
}

}  // namespace vantorix::pack_manager
