/*
 * Checks the building blocks the match escrow rests on: hex text, authenticated sealing, the byte
 * layout of nonce and associated data, arithmetic in GF(256), and the split of a secret into four
 * shares of which three restore it. It also pins the JSON form of a seat's control. Expected
 * values are either written out as constants or worked out again beside the call, so a changed
 * byte order shows up here as a failed comparison. The inverse splitting operation, combine, and
 * gf_inv come from the test fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "okey/escrow/seal.hpp"
#include "okey/escrow/shamir.hpp"
#include "okey/protocol.hpp"
#include "okey/protocol/ids.hpp"
#include "referee_fixture.hpp"

namespace veltrom::okey {
namespace {

using testing::combine;
using testing::gf_inv;

// Copies the characters alone: a string_view carries no terminating zero, so none ends up in the
// sealed input.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Turns digit pairs into bytes, so "5051" gives 0x50, 0x51. The input must be well-formed hex of
// even length: the loop condition drops an odd last digit, and stoi throws on a pair with no
// leading digit.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Hex, LowerWritesTwoDigitsPerByteHighHalfFirst) {
  EXPECT_EQ(hex_lower({}), "");
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff, 0x3c};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff3c");
  // The array form must give the same text as the vector form: 32 bytes of 0xab become "ab" 32
  // times, 64 digits.
  Hash32 h{};
  h.fill(0xab);
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "ab";
  EXPECT_EQ(hex_lower(h), expected);
}

TEST(Hex, HashFromHexTable) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  // The cast to unsigned char keeps toupper within its defined argument range where plain char is
  // signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  // Digits 20 and 21 form byte 10, which becomes 0xab written in both cases. Bytes 0 and 5, which
  // the loop below inspects, keep their values.
  mixed[20] = 'A';
  mixed[21] = 'b';

  struct Case {
    std::string text;
    bool ok;
  };
  // The last four rows are 64 characters long, so their refusal has to come from the bad character
  // and not from the length. The 63 and 65 digit rows and the empty text test the length.
  const std::vector<Case> cases{
      {lower, true},
      {upper, true},
      {mixed, true},
      {lower.substr(0, 63), false},
      {lower + "0", false},
      {"", false},
      {lower.substr(0, 63) + "g", false},
      {lower.substr(0, 63) + " ", false},
      {std::string("0x").append(lower, 0, 62), false},
      {std::string(" ").append(lower, 0, 63), false},
  };
  for (const auto& c : cases) {
    const auto decoded = hash_from_hex(c.text);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
    if (decoded) {
      EXPECT_EQ((*decoded)[0], 0x00);
      // Byte 5 is made of digits 10 and 11, "55".
      EXPECT_EQ((*decoded)[5], 0x55);
      EXPECT_EQ(hex_lower(*decoded).size(), 64u);
    }
  }
  // Upper case decodes to the same bytes, and writing them back gives lower case, so the original
  // case is not kept.
  EXPECT_EQ(hash_from_hex(upper), hash_from_hex(lower));
  EXPECT_EQ(hex_lower(*hash_from_hex(upper)), lower);
}

// RFC 8439, section 2.8.2.
TEST(Aead, Rfc8439Vector) {
  Hash32 key{};
  // The key is the byte run 0x80 to 0x9f.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const AeadNonce nonce{0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  const auto sealed = aead_seal(key, nonce, aad, plaintext);
  // The first four lines are the ciphertext, 114 bytes like the plaintext; the fifth is the
  // 16-byte tag that aead_seal appends.
  EXPECT_EQ(hex_lower(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
            "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
            "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(Aead, EscrowNonceAndAssociatedDataLayout) {
  // Twelve bytes: the low four of the epoch, then all eight of the version, both least significant
  // byte first. Epoch 0x1122334455667788 thus contributes 88 77 66 55.
  EXPECT_EQ(hex_lower(escrow_nonce(0x1122334455667788ull, 0x0102030405060708ull)),
            "8877665508070605040302"
            "01");
  EXPECT_EQ(hex_lower(escrow_nonce(1, 0)), "010000000000000000000000");
  // Only the low 32 bits of the epoch enter the nonce; the associated data keeps all 64.
  EXPECT_EQ(escrow_nonce(5, 9), escrow_nonce(5 + (1ull << 32), 9));
  const auto aad = escrow_aad("m1", 0x0102030405060708ull);
  // A 14-byte label, the match id as it is, then the epoch as eight little-endian bytes.
  ASSERT_EQ(aad.size(), 14u + 2u + 8u);
  const std::string label(aad.begin(), aad.begin() + 14);
  EXPECT_EQ(std::string(aad.begin() + 14, aad.begin() + 16), "m1");
  EXPECT_EQ(hex_lower(std::span(aad).subspan(16)), "0807060504030201");
  EXPECT_NE(escrow_aad("m1", 5), escrow_aad("m1", 5 + (1ull << 32)));
}

TEST(Aead, EscrowSealIsDeterministicAndBindsEveryInput) {
  Hash32 key{};
  key[0] = 7;
  const auto body = bytes_of(R"({"version":3})");
  const auto base = escrow_seal(key, "match", 1, 3, body);
  // Sealed size is body size plus the 16-byte tag; no nonce is stored, since it can be rebuilt
  // from epoch and version.
  EXPECT_EQ(base.size(), body.size() + 16);
  EXPECT_EQ(escrow_seal(key, "match", 1, 3, body), base);
  Hash32 other_key = key;
  other_key[31] = 1;
  // Each call changes one input and compares the whole sealed value, so a change that reaches just
  // the tag still counts as a difference.
  EXPECT_NE(escrow_seal(other_key, "match", 1, 3, body), base);
  EXPECT_NE(escrow_seal(key, "matcH", 1, 3, body), base);
  EXPECT_NE(escrow_seal(key, "match", 2, 3, body), base);
  EXPECT_NE(escrow_seal(key, "match", 1, 4, body), base);
  EXPECT_NE(escrow_seal(key, "match", 1, 3, bytes_of(R"({"version":4})")), base);
  // Epochs that differ above bit 31 share the nonce: the ciphertext agrees, the tag does not.
  const auto high = escrow_seal(key, "match", 1 + (1ull << 32), 3, body);
  // Stopping 16 bytes before the end leaves the tag out of this comparison; the next line compares
  // the two tags alone.
  EXPECT_TRUE(std::equal(base.begin(), base.end() - 16, high.begin()));
  EXPECT_FALSE(std::equal(base.end() - 16, base.end(), high.end() - 16));
}

TEST(Shamir, FieldArithmetic) {
  EXPECT_EQ(gf256_mul(0x57, 0x83), 0xc1);  // FIPS 197 example
  EXPECT_EQ(gf256_mul(0x57, 0x13), 0xfe);
  // Small products show carry-less multiplication. 3 times 3 is (x+1)(x+1), whose two middle terms
  // cancel, leaving x²+1, which is 5 and not 9.
  EXPECT_EQ(gf256_mul(2, 2), 4);
  EXPECT_EQ(gf256_mul(3, 3), 5);
  EXPECT_EQ(gf256_mul(4, 4), 16);
  // Starts at 1 because zero has no inverse.
  for (int a = 1; a < 256; ++a)
    EXPECT_EQ(gf256_mul(static_cast<std::uint8_t>(a), gf_inv(static_cast<std::uint8_t>(a))), 1);
}

TEST(Shamir, ZeroCoefficientsGiveTheSecretEverywhere) {
  Hash32 secret{}, zero{};
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const auto zeros = shamir_split(zero, zero, zero);
  for (const auto& s : zeros) EXPECT_EQ(s.y, zero);
  // With both coefficients zero the polynomial is the constant secret, so each share holds it
  // unchanged.
  const auto shares = shamir_split(secret, zero, zero);
  for (int i = 0; i < 4; ++i) {
    // Points run from 1 to 4. Zero is not handed out, as the polynomial's value there is the
    // secret itself.
    EXPECT_EQ(shares[i].x, i + 1);
    EXPECT_EQ(shares[i].y, secret);
  }
}

TEST(Shamir, AnyThreeSharesGiveTheSecretAndTwoDoNot) {
  Hash32 secret{}, c1{}, c2{};
  for (int i = 0; i < 32; ++i) {
    // The casts keep the low byte: at i = 9 the sum is 284, stored as 28.
    secret[i] = static_cast<std::uint8_t>(i * 31 + 5);
    c1[i] = static_cast<std::uint8_t>(0xa5 ^ (i * 13));
    c2[i] = static_cast<std::uint8_t>(0x3c + i * 3 + 1);
  }
  const auto shares = shamir_split(secret, c1, c2);
  // y = s + c1·x + c2·x², with x² = 1, 4, 5, 16.
  const std::uint8_t squares[] = {1, 4, 5, 16};
  for (int i = 0; i < 4; ++i) {
    // Addition in this field is XOR. For byte 0 and x = 1 that is 0x05 ^ 0xa5 ^ 0x3d = 0x9d.
    EXPECT_EQ(shares[i].y[0],
              secret[0] ^ gf256_mul(c1[0], static_cast<std::uint8_t>(i + 1)) ^ gf256_mul(c2[0], squares[i]));
  }
  // Leaving out one share at a time covers all four ways to choose three.
  for (int skip = 0; skip < 4; ++skip) {
    std::vector<Share> three;
    for (int i = 0; i < 4; ++i) {
      if (i != skip) three.push_back(shares[i]);
    }
    EXPECT_EQ(combine(three), secret) << "without share " << skip + 1;
  }
  // Two points do not fix a quadratic, so combining them misses the secret.
  EXPECT_NE(combine({shares[0], shares[1]}), secret);
  EXPECT_NE(combine({shares[2], shares[3]}), secret);
}

TEST(ControlWriter, Forms) {
  // The buffer is cleared between calls so that each comparison sees a single form.
  std::string out;
  write_control(Control::human(1), out);
  EXPECT_EQ(out, R"({"kind":"human","conn":1})");
  out.clear();
  write_control(Control::bot(), out);
  // A bot without an offer still writes both keys, as null.
  EXPECT_EQ(out, R"({"kind":"bot","offered":null,"handback":null})");
  out.clear();
  write_control(Control::bot(2, 4294967295u), out);
  // The largest 32-bit value must come out unsigned, not as -1.
  EXPECT_EQ(out, R"({"kind":"bot","offered":2,"handback":4294967295})");
}

}  // namespace
}  // namespace veltrom::okey
