#include "channel/box.h"

#include <sodium.h>

#include <gtest/gtest.h>

namespace quork::channel {
namespace {

TEST(HexTest, DecodeAcceptsBothCasesAndRejectsOddOrForeignText) {
  EXPECT_EQ(HexDecode("00ff10AbCd").value(), std::string("\x00\xff\x10\xab\xcd", 5));
  EXPECT_EQ(HexDecode("").value(), "");
  for (std::string_view bad : {"abc", "zz", "0g", "a", "12 4", "\xff\xff"}) EXPECT_FALSE(HexDecode(bad)) << bad;
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
}

TEST(BoxTest, KeysAreFreshAndPrintedAsLowerCaseHex) {
  auto a = CreateKey(), b = CreateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->pk, b->pk);
  const std::string text = GetPublicKeyString(*a);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The public half belongs to the secret half.
  KeyBytes derived{};
  crypto_scalarmult_base(derived.data(), a->sk.data());
  EXPECT_EQ(derived, a->pk);
}

TEST(BoxTest, RecipientKeyMustBe32BytesOfHex) {
  const std::string hex = std::string(62, 'a') + "0B";
  auto key = NewRecipientKeyFromSecret(hex);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->pk[31], 0x0b);
  EXPECT_EQ(key->pk[0], 0xaa);
  for (std::string bad : {std::string("zz"), std::string(63, 'a'), std::string(62, 'a'), std::string(66, 'a'),
                          std::string()}) {
    auto r = NewRecipientKeyFromSecret(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("cannot decode secret: ")) << r.error().text();
  }
}

TEST(BoxTest, SealedMessagesOpenOnlyForThePairAndAreFreshEachTime) {
  auto service = CreateKey().value(), ui = CreateKey().value(), other = CreateKey().value();
  const std::string plain = R"({"teamName":"x"})";

  auto sealed = Encrypt(plain, ui.pk, service.sk);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kNonceSize + kBoxOverhead + plain.size());
  EXPECT_EQ(Decrypt(*sealed, service.pk, ui.sk).value(), plain);

  auto again = Encrypt(plain, ui.pk, service.sk);
  EXPECT_NE(*again, *sealed);
  EXPECT_NE(again->substr(0, kNonceSize), sealed->substr(0, kNonceSize));

  // The precomputed form speaks the same format both ways.
  auto service_side = SharedKey::Derive(ui.pk, service.sk).value();
  auto ui_side = SharedKey::Derive(service.pk, ui.sk).value();
  EXPECT_EQ(Decrypt(*sealed, ui_side).value(), plain);
  EXPECT_EQ(Decrypt(Encrypt(plain, service_side).value(), service.pk, ui.sk).value(), plain);
  EXPECT_EQ(Decrypt(Encrypt("", service_side).value(), ui_side).value(), "");

  std::string tampered = *sealed;
  tampered.back() ^= 1;
  struct Case {
    const char* name;
    std::string ciphertext;
    const KeyBytes* sender_pk;
  } cases[] = {
      {"other sender", *sealed, &other.pk},
      {"tampered", tampered, &service.pk},
      {"nonce only", sealed->substr(0, kNonceSize), &service.pk},
      {"shorter than a nonce", sealed->substr(0, 10), &service.pk},
      {"empty", "", &service.pk},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.ciphertext, *c.sender_pk, ui.sk);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "cannot decrypt message") << c.name;
  }
}

TEST(BoxTest, LowOrderPublicKeyHasNoSharedKey) {
  auto mine = CreateKey().value();
  KeyBytes zero{};
  EXPECT_FALSE(SharedKey::Derive(zero, mine.sk));
}

}  // namespace
}  // namespace quork::channel
