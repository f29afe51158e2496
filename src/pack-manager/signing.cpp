/*
 * Test-only signing helpers: build-fixed key paths and flags, a padded base64 encoder, and Ed25519
 * signing through OpenSSL. signed_manifest_text takes the manifest's signed payload, signs it with
 * sign_payload, and splices the base64 signature into the payload's object as a last "signature"
 * member. sign_manifest_text first parses a text without requiring a signature, then takes the
 * same path. Failures come back as message strings.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "pack-manager/internal.h"
#include "pack-manager/test_signing.h"
#include "platform/platform.h"

namespace vantorix::pack_manager::test_signing {

// These three return values set by the build, so they are fixed for a build tree.
std::filesystem::path test_private_key_path() { return VANTORIX_PACK_TEST_PRIVATE_KEY; }
std::filesystem::path test_public_key_file() { return VANTORIX_PACK_TEST_PUBLIC_KEY_FILE; }
bool shipped_program_trusts_test_key() { return VANTORIX_PACK_TEST_KEY_IS_BUILT_IN; }

std::string test_public_key_text() {
  // An unreadable file gives empty text rather than an error; whitespace around the key is
  // trimmed.
  auto bytes = platform::read_regular_file(test_public_key_file(), internal::kDocumentCeiling);
  if (!bytes) return {};
  return std::string(base::trim(internal::as_text(*bytes)));
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters, six bits each from bit 18 down: "Man"
  // is 0x4D616E and gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  // One or two trailing bytes are zero-filled to 24 bits; one byte gives two characters and "==",
  // two give three and "=", so the length is a multiple of four.
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::string, std::string> sign_payload(std::string_view payload,
                                                     const std::filesystem::path& private_key) {
  // The file, key and context are held by unique_ptr with their release functions, so each early
  // return frees them.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(private_key.c_str(), "r"), &std::fclose);
  if (!file) return std::unexpected("cannot open signing key " + private_key.string());
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // Any other key type is refused, so the 64-byte buffer below matches the signature produced.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return std::unexpected("not an Ed25519 private key: " + private_key.string());
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::uint8_t signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 signs in one shot with no separate digest, hence the null digest argument; length
  // enters as the buffer size and returns the signature length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(payload.data()),
                     payload.size()) != 1) {
    return std::unexpected(std::string("signing failed"));
  }
  return base64_encode(std::span(signature, length));
}

std::expected<std::string, std::string> signed_manifest_text(const Manifest& manifest,
                                                             const std::filesystem::path& private_key) {
  std::string payload = signed_payload(manifest);
  auto signature = sign_payload(payload, private_key);
  if (!signature) return signature;
  // Dropping the payload's final brace and appending the member plus a new brace keeps "signature"
  // inside the same JSON object.
  payload.pop_back();  // the closing brace
  return payload + ",\"signature\":\"" + *signature + "\"}";
}

std::expected<std::string, std::string> sign_manifest_text(std::string_view text,
                                                           const std::filesystem::path& private_key) {
  // With the signature not required, unsigned texts parse too; the signed text is built from the
  // parsed manifest, not from the input text.
  auto manifest = internal::parse_manifest_text(text, /*signature_required=*/false);
  if (!manifest) return std::unexpected(fmt_pack_error(manifest.error()));
  return signed_manifest_text(*manifest, private_key);
}

}  // namespace vantorix::pack_manager::test_signing
