// The public key parser, base64 and signature verification on hostile text.
// The input is used whole as a key text, as a signature text, as a payload signed afresh
// (that signature must verify) and as bytes to encode; and split at its first two line ends
// into a key, a signature and the message it signs.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "pack-manager/pack_manager.h"

using namespace vantorix::pack_manager;

namespace {

std::string lower_hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// White space is trimmed only from texts that are UTF-8, as the parsers do.
std::string_view trimmed(std::string_view text) {
  return vantorix::base::is_valid_utf8(text) ? vantorix::base::trim(text) : text;
}

// A fixed signing key and its public half as the verifier reads it.
struct Signer {
  EVP_PKEY* pkey = nullptr;
  std::optional<VerificationKey> key;

  Signer() {
    std::array<std::uint8_t, 32> seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
    pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::array<std::uint8_t, 32> pub;
    std::size_t length = pub.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey, pub.data(), &length) != 1) std::abort();
    auto parsed = parse_public_key(lower_hex(pub));
    if (!parsed) std::abort();
    key = *parsed;
  }

  // The base64 text of the signature of `payload`.
  std::string sign(std::string_view payload) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::array<unsigned char, 64> signature;
    std::size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(ctx, signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1 ||
        length != signature.size()) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
    std::string text(89, '\0');
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                         signature.data(), static_cast<int>(length))));
    return text;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const VerificationKey built_in = *parse_public_key(built_in_key_text());

  // A key that parses holds exactly the digits it was given.
  auto key = parse_public_key(text);
  if (key) {
    if (lower_hex(key->bytes()) != lower(trimmed(text))) std::abort();
  }

  // Any text as a signature, over a fixed payload and over the text itself.
  (void)verify_signature(text, "{\"schema_version\":2,\"packs\":[]}", built_in);
  if (key) (void)verify_signature(text, text, *key);

  // A fresh signature over the text verifies, and not over the text with one byte changed.
  static const Signer signer;
  const std::string signature = signer.sign(text);
  if (!verify_signature(signature, text, *signer.key)) std::abort();
  if (size > 0) {
    std::string changed(text);
    changed[size / 2] = static_cast<char>(changed[size / 2] ^ 0x01);
    if (verify_signature(signature, changed, *signer.key)) std::abort();
  }

  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  if (second != std::string_view::npos) {
    if (auto part_key = parse_public_key(text.substr(0, first))) {
      (void)verify_signature(text.substr(first + 1, second - first - 1), text.substr(second + 1), *part_key);
    }
  }

  // Base64: whatever decodes, and every encoding decodes back to its bytes.
  (void)decode_base64(text);
  std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), data, static_cast<int>(size))));
  auto decoded = decode_base64(encoded);
  if (!decoded || !std::equal(decoded->begin(), decoded->end(), data, data + size) ||
      decoded->size() != size) {
    std::abort();
  }

  // A digest matches itself in upper case with white space around it, and nothing else.
  const std::string digest = sha256_hex(std::span(data, size));
  std::string shouted = " " + digest + "\n";
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!sha256_matches(std::span(data, size), shouted)) std::abort();
  if (sha256_matches(std::span(data, size), text) && lower(trimmed(text)) != digest) {
    std::abort();
  }
  return 0;
}
