/*
 * Tests the pack manager's Ed25519 signature check, its base64 and public-key text parsers and its
 * SHA-256 helpers. The inputs are a table of vectors read from a test data file and hand-built
 * texts. Each vector row names a key, a hex message, a base64 signature and an expected outcome.
 * The table test branches on that outcome, while the other tests pick single rows by name and
 * derive altered signature texts from them. Signature bytes built here are turned into text with
 * the test signing module's encoder, so decoding is checked against that encoder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pack-manager/internal.h"
#include "pack-manager/pack_manager.h"
#include "pack-manager/test_signing.h"

using namespace vantorix::pack_manager;

namespace {

// One row of the vector file, filled column by column; message holds raw bytes after hex decoding,
// while key_hex and signature stay text for the parsers under test.
struct Vector {
  std::string name, key_hex, message, signature, expectation;
};

std::string from_hex(const std::string& hex) {
  std::string out;
  // A lone "-" stands for an empty message, since whitespace-separated columns cannot hold an
  // empty field.
  if (hex == "-") return out;
  // Digits are taken in pairs and an odd trailing digit is dropped; for "616263" the pairs 61, 62
  // and 63 give the bytes of "abc".
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<Vector> load_vectors() {
  // The path is fixed at compile time from the source tree; if the file cannot be opened the loop
  // reads nothing and the count assertion in VectorTable fails.
  std::ifstream in(VANTORIX_SOURCE_DIR "/src/pack-manager/testdata/ed25519_vectors.txt");
  std::vector<Vector> vectors;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v;
    std::string message_hex;
    // Columns are read in fixed order; a short line leaves the later fields empty, and an empty
    // expectation falls into the refused branch of VectorTable.
    fields >> v.name >> v.key_hex >> message_hex >> v.signature >> v.expectation;
    v.message = from_hex(message_hex);
    vectors.push_back(v);
  }
  return vectors;
}

// Linear search by name; a missing name throws, which gtest reports as a failure of the calling
// test.
const Vector& vector_named(const std::vector<Vector>& vectors, std::string_view name) {
  for (const auto& v : vectors) {
    if (v.name == name) return v;
  }
  throw std::runtime_error("no vector " + std::string(name));
}

}  // namespace

// RFC 8032 vectors and crafted ones: non-canonical and small-order keys are accepted,
// S + L and a signature valid only under the cofactored equation are refused.
TEST(Signature, VectorTable) {
  auto vectors = load_vectors();
  // The exact count makes a missing or truncated file fail instead of passing with no rows
  // checked.
  ASSERT_EQ(vectors.size(), 13u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto key = parse_public_key(v.key_hex);
    // A bad-key row must fail at key parsing with MalformedPublicKey and never reach verification.
    if (v.expectation == "bad-key") {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().kind(), PackErrorKind::MalformedPublicKey);
      continue;
    }
    ASSERT_TRUE(key.has_value());
    auto result = verify_signature(v.signature, v.message, *key);
    if (v.expectation == "valid") {
      EXPECT_TRUE(result.has_value());
      // A small-order key's signature holds for many messages; only the others must break.
      const bool small_order_key = v.name.ends_with("-key") && v.name != "normal-key";
      // These two name prefixes mark further small-order rows, so they also skip the
      // altered-message check.
      const bool small_order_key_encoding = v.name.starts_with("y-equals") || v.name.starts_with("x-zero");
      if (!v.message.empty() && !small_order_key && !small_order_key_encoding) {
        std::string changed = v.message;
        // Flipping the lowest bit of the first byte gives a different message of the same length;
        // an empty message has no byte to flip, hence the emptiness test above.
        changed[0] ^= 1;
        EXPECT_FALSE(verify_signature(v.signature, changed, *key).has_value());
      }
    } else {
      // Every expectation other than "valid" and "bad-key" must be refused at verification with
      // SignatureInvalid.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), PackErrorKind::SignatureInvalid);
    }
  }
}

// S must be below the group order L whatever the curve library would accept: the decision is
// ours, checked on the scalar and on a whole signature text around it.
TEST(Signature, ScalarBelowTheGroupOrder) {
  using Scalar = std::array<std::uint8_t, 32>;
  // The order L named in the cases, least significant byte first, so changing byte 0 gives L - 1
  // and L + 1 without any carry.
  const Scalar order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  Scalar below = order, above = order, top_bits = {};
  below[0] -= 1;
  above[0] += 1;
  // Only the three highest bits of the last byte are set, which makes the value exceed L because
  // that byte exceeds L's last byte.
  top_bits[31] = 0xe0;
  struct Case {
    const char* name;
    Scalar s;
    bool canonical;
  } cases[] = {
      {"zero", Scalar{}, true}, {"L - 1", below, true},          {"L", order, false},
      {"L + 1", above, false},  {"top three bits", top_bits, false},
  };
  // A fixed R: decode_signature's answer must then depend on S alone and match scalar_is_canonical
  // for every case.
  const Bytes r(32, 0x58);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::scalar_is_canonical(c.s), c.canonical);
    Bytes signature = r;
    // The signature is R followed by S, 64 bytes, then base64 text as a caller would pass it.
    signature.insert(signature.end(), c.s.begin(), c.s.end());
    EXPECT_EQ(detail::decode_signature(test_signing::base64_encode(signature)).has_value(), c.canonical);
  }
}

// The cases expect padding to be optional or repeated and whitespace around the text ignored,
// non-ASCII spaces included. They expect inner whitespace, the URL-safe alphabet, wrong lengths
// and misplaced padding to be refused.
TEST(Signature, SignatureTextForms) {
  auto vectors = load_vectors();
  const Vector& v = vector_named(vectors, "rfc8032-test2");
  auto key = parse_public_key(v.key_hex);
  ASSERT_TRUE(key.has_value());
  const std::string bare = v.signature.substr(0, 86);  // without "=="
  std::string last_bits_changed = bare;
  // The last of the 86 characters carries four bits that are dropped.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // XOR with 1 flips the lowest of those spare bits, so the character changes but the decoded 64
  // bytes do not and the signature must still verify.
  last_bits_changed.back() = alphabet[alphabet.find(last_bits_changed.back()) ^ 0x01];
  ASSERT_NE(last_bits_changed, bare);
  std::string url_safe = v.signature;
  // Swapping + and / for - and _ gives the URL-safe spelling; the assertion below makes sure the
  // signature contained at least one of them.
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(url_safe, v.signature);
  auto bytes = decode_base64(v.signature);
  ASSERT_TRUE(bytes);

  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {v.signature, true},
      {bare, true},
      {bare + "===", true},
      {v.signature + "\n", true},
      {"  " + v.signature + "  ", true},
      {" \u00a0" + v.signature + "\u2028", true},
      {last_bits_changed, true},
      {bare.substr(0, 40) + "\n" + bare.substr(40), false},
      {url_safe, false},
      {bare.substr(0, 85), false},             // 63 bytes
      {bare + "AAAA", false},                  // 67 bytes
      {bare.substr(0, 43) + "=" + bare.substr(43), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto result = verify_signature(c.text, v.message, *key);
    EXPECT_EQ(result.has_value(), c.valid) << c.text;
  }
}

// A 65-byte signature whose first 64 bytes are valid must be refused, so verification cannot just
// take a prefix of the decoded bytes.
TEST(Signature, OversizedSignatureFailsEvenWithAValidPrefix) {
  auto vectors = load_vectors();
  const Vector& v = vector_named(vectors, "rfc8032-test1");
  auto key = parse_public_key(v.key_hex);
  ASSERT_TRUE(key);
  Bytes sig = *decode_base64(v.signature);
  sig.push_back(0);
  // Re-encode 65 bytes.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::uint32_t bits = 0;
  int count = 0;
  // Bits are accumulated eight at a time and six-bit groups emitted from the top; 65 bytes are 520
  // bits, giving 86 characters here and one more below, without padding.
  for (auto b : sig) {
    bits = bits << 8 | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  // The remaining four bits are moved to the top of a last six-bit group, zero-filled below.
  if (count > 0) text.push_back(alphabet[(bits << (6 - count)) & 63]);
  // Confirms the text really decodes to 65 bytes, so the refusal below comes from the length and
  // not from the encoding.
  ASSERT_EQ(decode_base64(text)->size(), 65u);
  EXPECT_FALSE(verify_signature(text, v.message, *key).has_value());
}

// The cases expect empty or padding-only text to give no bytes, missing padding to be accepted,
// unused low bits to be ignored and a lone character to give nothing. Inner padding, spaces and
// URL-safe characters are refused.
TEST(Base64, DecodingRules) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"===", std::string()},
      {"TWFu", std::string("Man")},
      {"TWE", std::string("Ma")},
      {"TWE=", std::string("Ma")},
      {"TQ", std::string("M")},
      {"TR", std::string("M")},  // leftover bits are not checked
      {"T", std::string()},
      {"TW=u", std::nullopt},
      {"TW u", std::nullopt},
      {"-_", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    }
  }
}

// Upper-case digits and surrounding whitespace give the same key bytes. Short or long digit
// strings, a 0x prefix, an inner space, non-hex digits, empty text and a non-ASCII tail keeping
// the byte length at 64 are refused as MalformedPublicKey.
TEST(PublicKey, TextForms) {
  const std::string lower = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto reference = parse_public_key(lower);
  ASSERT_TRUE(reference);
  for (const std::string& text : {upper, lower + "\n", "\t" + lower + " "}) {
    auto key = parse_public_key(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(key->bytes(), reference->bytes());
  }
  for (const std::string& text :
       {lower.substr(0, 63), lower.substr(0, 62), "0x" + lower, lower.substr(0, 32) + " " + lower.substr(32),
        lower + "00", std::string(), "zz" + lower.substr(2), lower.substr(0, 62) + "\xc3\xa9"}) {
    auto key = parse_public_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().kind(), PackErrorKind::MalformedPublicKey);
  }
}

// sha256_hex gives lower-case hex, while sha256_matches ignores case and surrounding whitespace
// but refuses a digest one digit short or long.
TEST(Digest, Sha256TextAndComparison) {
  EXPECT_EQ(sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex(abc), digest);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(sha256_matches(bytes, " " + upper + "\n"));
  EXPECT_FALSE(sha256_matches(bytes, upper.substr(1)));
  EXPECT_FALSE(sha256_matches(bytes, digest + "0"));
}
