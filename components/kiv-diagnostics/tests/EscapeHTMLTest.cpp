#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <utility>

#include "store/DiagnosticsData.h"

namespace {

using KIVDiagnostics::DiagnosticsData;

// Byte-at-a-time reference for the escaper's output.
std::string ReferenceEscape(const std::string& text) {
  // Each input byte is looked at once and appended entities are not scanned again, so the
  // ampersand that begins an entity is not escaped a second time.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

TEST(EscapeHTMLTest, ReplacesTheFiveMarkupCharactersAndNothingElse) {
  using namespace std::string_literals;
  // An entity already in the input has its ampersand escaped again, as the escaper does not
  // recognise earlier escaping. The texts with embedded NULs need the s suffix, since a plain
  // literal would be cut at the first NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"x<y & 'z' \"q\"", "x&lt;y &amp; &#39;z&#39; &quot;q&quot;"},
      {"&amp;", "&amp;amp;"},
      {"Z\xC3\xBCrich", "Z\xC3\xBCrich"},
      {"\"", "&quot;"},
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      {"a\0<b\0"s, "a\0&lt;b\0"s},
      {"\x01\x1F\x7F\t\r\n", "\x01\x1F\x7F\t\r\n"},
      {"\xFF\xFE\x80<\xC3", "\xFF\xFE\x80&lt;\xC3"},  // invalid UTF-8 passes through
      // Neighbours of the special bytes in value and in bit pattern stay unchanged.
      {"!#$%()*;=?@[]{}`~/", "!#$%()*;=?@[]{}`~/"},
      {"\xA2\xA6\xA7\xBC\xBE", "\xA2\xA6\xA7\xBC\xBE"},
      // Longer than one 16-byte block, with specials on both sides of the block edge.
      {"0123456789abcde<f&0123456789abcdef\"", "0123456789abcde&lt;f&amp;0123456789abcdef&quot;"},
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(DiagnosticsData::EscapeHTML(in), expected);
  }
}

TEST(EscapeHTMLTest, EveryByteValueOutsideTheFiveIsCopiedUnchanged) {
  // The counter is an int because a char cannot hold 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (c == '"' || c == '&' || c == '\'' || c == '<' || c == '>') {
      continue;
    }
    SCOPED_TRACE(b);
    // Placed inside and after a full block, so both scanning paths see it.
    const std::string text = std::string(20, c) + "x" + std::string(3, c);
    // The text has 24 bytes (20 + 1 + 3): one full block of 16 and a tail of 8, both containing
    // the byte under test.
    EXPECT_EQ(DiagnosticsData::EscapeHTML(text), text);
  }
}

TEST(EscapeHTMLTest, MatchesByteWiseEscapingOnRandomTextAtEveryLengthAndOffset) {
  // Each run draws a new seed and prints it, so a failing run can be repeated by putting that
  // number here.
  const std::uint32_t seed = std::random_device{}();
  std::cout << "EscapeHTMLTest seed: " << seed << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const char alphabet[] = {'"', '&', '\'', '<', '>', 'a', ';', '\0', '\x80', '\xFF', '#', '='};
  // The array is a list of characters without a terminator, so sizeof gives exactly its 12 entries
  // and the index runs from 0 to 11.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof alphabet) - 1);
  std::uniform_int_distribution<int> density(0, 100);
  for (std::size_t length = 0; length < 200; ++length) {
    for (int round = 0; round < 20; ++round) {
      // Sets how crowded this round's text is. At 0 no byte is replaced, since no draw is below 0;
      // at 100 only a draw of 100 leaves the filler, so nearly all are.
      const int specials = density(random);
      std::string text(length, 'x');
      for (char& c : text) {
        if (density(random) < specials) {
          c = alphabet[static_cast<std::size_t>(pick(random))];
        }
      }
      const std::string escaped = DiagnosticsData::EscapeHTML(text);
      // Compared by hand so that the first mismatch ends the test with its length and round,
      // without printing binary text.
      if (escaped != ReferenceEscape(text)) {
        ADD_FAILURE() << "length " << length << " round " << round;
        return;
      }
    }
  }
}

TEST(EscapeHTMLTest, TextThatIsAllSpecialsGrowsByEachEntity) {
  // 5 more bytes per '"', 4 per '&' and '\'', 3 per '<' and '>'.
  const std::string text = std::string(1000, '"') + std::string(1000, '&') +
                           std::string(1000, '\'') + std::string(1000, '<') +
                           std::string(1000, '>');
  const std::string escaped = DiagnosticsData::EscapeHTML(text);
  // 5000 bytes go in and 1000 * 19 are added, which makes 24000.
  EXPECT_EQ(escaped.size(), text.size() + 1000u * (5 + 4 + 4 + 3 + 3));
  EXPECT_EQ(escaped, ReferenceEscape(text));
}

TEST(EscapeHTMLTest, TenMegabyteValueIsEscapedWhole) {
  std::string text(10u * 1024 * 1024, 'v');
  // The step is odd, so even and odd positions alternate: a markup character at 0, a NUL at 4099,
  // and so on. It is also 3 more than a multiple of 16, which moves the change to another place in
  // the block each time.
  for (std::size_t i = 0; i < text.size(); i += 4099) {
    text[i] = (i % 2 == 0) ? '<' : '\0';
  }
  const std::string escaped = DiagnosticsData::EscapeHTML(text);
  EXPECT_EQ(escaped, ReferenceEscape(text));
}

TEST(EscapeHTMLTest, LeavesTheArgumentUnchanged) {
  const std::string text = "a<b>&\"'";
  const std::string copy = text;
  DiagnosticsData::EscapeHTML(text);
  EXPECT_EQ(text, copy);
}

}  // namespace
