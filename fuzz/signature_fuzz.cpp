// The public key parser, base64 and signature verification on hostile text.
// The input is used whole as a key text, as a signature text and as bytes to encode; and
// split at its first two line ends into a key, a signature and the message it signs.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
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
