#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "kivlogger/kivlogger.h"

namespace {

using Case = std::pair<std::string, std::string>;

void expectMasks(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE("input: \"" + c->first + "\"");
    EXPECT_EQ(KIVLogger_replacePIIData(c->first), c->second);
  }
}

template <std::size_t N>
void expectMasks(const Case (&cases)[N]) {
  expectMasks(cases, cases + N);
}

// True if text holds a run of at least seven ASCII digits.
bool hasSevenDigitRun(const std::string& text) {
  int run = 0;
  for (const char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 7) return true;
  }
  return false;
}

TEST(PiiMaskTest, KeepsTextWithoutPersonalDataByteForByte) {
  const Case cases[] = {
      {"", ""},
      {"Discovery", "Discovery"},
      {"Certificate check step 3 of 5", "Certificate check step 3 of 5"},
      {"KIVDiagnostics::DiagnosticsImpl::AddRecord", "KIVDiagnostics::DiagnosticsImpl::AddRecord"},
      {"std::string", "std::string"},
      {"<b>&amp;</b> ; \t\r\n", "<b>&amp;</b> ; \t\r\n"},
      {"....", "...."},
      {"@@@", "@@@"},
      {":::", ":::"},
  };
  expectMasks(cases);
}

TEST(PiiMaskTest, MasksRunsOfSevenOrMoreDigitsAsPhoneNumbers) {
  const Case cases[] = {
      {"123456", "123456"},
      {"1234567", "<phone>"},
      {"call 0123456789 now", "call <phone> now"},
      {"+4915112345678", "+<phone>"},
      {"id1234567x", "id<phone>x"},
      {"12345678901234567890", "<phone>"},
      {"+1 555 123 4567", "+1 555 123 4567"},  // only unbroken runs count
      {"555-1234", "555-1234"},
      {"1234567 and 7654321", "<phone> and <phone>"},
  };
  expectMasks(cases);
}

TEST(PiiMaskTest, MasksDottedQuadsUpTo255AsIpv4Addresses) {
  const Case cases[] = {
      {"10.0.0.1", "<ipv4>"},     {"255.255.255.255", "<ipv4>"},
      {"0.0.0.0", "<ipv4>"},      {"from 192.168.1.20:5061", "from <ipv4>:5061"},
      {"[10.1.2.3]", "[<ipv4>]"}, {"reached 10.1.2.3.", "reached <ipv4>."},
      {"10.0.0.0/8", "<ipv4>/8"}, {"host=10.0.0.1,10.0.0.2", "host=<ipv4>,<ipv4>"},
      {"256.1.1.1", "256.1.1.1"}, {"1.1.1.256", "1.1.1.256"},
      {"1.2.3", "1.2.3"},         {"1.2.3.4.5", "1.2.3.4.5"},
      {"x.1.2.3.4", "x.1.2.3.4"}, {"1.2.3.1000", "1.2.3.1000"},
      {"1..2.3.4", "1..2.3.4"},   {"12.01.2024", "12.01.2024"},
  };
  expectMasks(cases);
}

TEST(PiiMaskTest, MasksIpv6AddressesWithAndWithoutCompression) {
  const Case cases[] = {
      {"2001:db8:85a3:0:0:8a2e:370:7334", "<ipv6>"},
      {"fe80::1", "<ipv6>"},
      {"::1", "<ipv6>"},
      {"2001:DB8::", "<ipv6>"},
      {"[2001:db8::1]:8443", "[<ipv6>]:8443"},
      {"::ffff:192.168.0.1", "<ipv6>"},
      {"fe80::1%eth0", "<ipv6>%eth0"},
      {"via fe80::1.", "via <ipv6>."},
      {"peer fe80::2: gone", "peer <ipv6>: gone"},
      {"dead:beef:cafe:babe:dead:beef:cafe:babe", "<ipv6>"},
      {"::", "::"},
      {"Add::Bad", "Add::Bad"},
      {"12:30:45", "12:30:45"},
      {"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
      {"1::2::3", "1::2::3"},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
      {"fe80::12345", "fe80::12345"},
      {"fe80::1zz", "fe80::1zz"},
      {"1.2.3.4::", "<ipv4>::"},
  };
  expectMasks(cases);
}

TEST(PiiMaskTest, MasksEmailAddressesWhole) {
  const Case cases[] = {
      {"john.doe@example.com", "<email>"},
      {"mailto:j@example.org", "mailto:<email>"},
      {"<a.b+tag@mail.example.co.uk>", "<<email>>"},
      {"write to user@example.com.", "write to <email>."},
      {"...j@example.com", "...<email>"},
      {"sip:+4912345678@sip.example.com", "sip:<email>"},
      {"john1234567@example.com", "<email>"},
      {"10.0.0.1@example.com", "<email>"},
      {"j\xc3\xb6rg@ex\xc3\xa4mple.de", "<email>"},
      {"a@b.com,c@d.org", "<email>,<email>"},
      {"a@b.com.x1", "<email>.x1"},
      {"john@localhost", "john@localhost"},
      {"a@b.c", "a@b.c"},
      {"a@b.c0m", "a@b.c0m"},
      {"@example.com", "@example.com"},
      {"john@", "john@"},
      {"a@@example.com", "a@@example.com"},
      {"john@10.0.0.1", "john@<ipv4>"},
  };
  expectMasks(cases);
}

TEST(PiiMaskTest, MasksEveryKindInOneText) {
  const Case cases[] = {
      {"user alice@example.com at 10.1.2.3 and fe80::1, phone 5551234567",
       "user <email> at <ipv4> and <ipv6>, phone <phone>"},
      {"1234567@10.0.0.1", "<phone>@<ipv4>"},
  };
  expectMasks(cases);
}

TEST(PiiMaskTest, KeepsNulBytesAndInvalidUtf8) {
  const Case cases[] = {
      {std::string("a\0b 1234567\0", 12), std::string("a\0b <phone>\0", 12)},
      {std::string("\0\0", 2), std::string("\0\0", 2)},
      {"\xff\xfe 10.0.0.1 \xc3", "\xff\xfe <ipv4> \xc3"},
      {"\xe2\x82\xac"
       "1234567\xe2\x82",
       "\xe2\x82\xac<phone>\xe2\x82"},
  };
  expectMasks(cases);
}

TEST(PiiMaskTest, HandlesLongHostileInputsCompletely) {
  constexpr std::size_t kSize = 1 << 20;
  const Case cases[] = {
      {std::string(kSize, '7'), "<phone>"},
      {std::string(kSize, '.'), std::string(kSize, '.')},
      {std::string(kSize, '@'), std::string(kSize, '@')},
      {std::string(kSize, ':'), std::string(kSize, ':')},
      {std::string(kSize, 'a') + "@example.com", "<email>"},
  };
  expectMasks(cases);

  std::string dots;
  while (dots.size() < kSize) dots += "1.";
  EXPECT_EQ(KIVLogger_replacePIIData(dots), dots);
  std::string colons;
  while (colons.size() < kSize) colons += "1:";
  EXPECT_EQ(KIVLogger_replacePIIData(colons), colons);
}

// Random text over the bytes that matter to the rules: whatever the input, no seven-digit run
// survives, and text of bytes that no match needs comes back unchanged.
TEST(PiiMaskTest, RandomInputLeavesNoPhoneNumberAndKeepsHarmlessText) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("PiiMaskTest seed: %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::string alphabet = "0123456789....::@@abcfxyz-_+% \n";
  const std::string harmless = "abcdefxyz.-_+% \n\x80\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::string plain;
    const std::size_t length = random() % 64;
    for (std::size_t i = 0; i < length; ++i) {
      text += alphabet[random() % alphabet.size()];
      plain += harmless[random() % harmless.size()];
    }
    const std::string masked = KIVLogger_replacePIIData(text);
    EXPECT_FALSE(hasSevenDigitRun(masked)) << "input: " << text << "\noutput: " << masked;
    EXPECT_EQ(KIVLogger_replacePIIData(plain), plain);
  }
}

}  // namespace
