// The fixed-buffer text builder that key paths, id texts and the tool's parameters are made with.
#include "platform/text_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using tavrin::HexDigits;
using tavrin::TextBuilder;

TEST(TextBuilder, HexAsTheIdsAndMasksNeedIt) {
  struct Case {
    const char* what;
    std::uint32_t value;
    int minDigits;
    HexDigits digits;
    const char* expected;
  };
  const Case cases[] = {
      {"zero with no minimum is one digit", 0, 0, HexDigits::kLower, "0"},
      {"no leading zeros", 0x0310, 0, HexDigits::kLower, "310"},
      {"every digit, lower case", 0xabcdef12, 0, HexDigits::kLower, "abcdef12"},
      {"padded to the minimum", 0x24, 4, HexDigits::kLower, "0024"},
      {"a minimum is no maximum", 0x12345, 4, HexDigits::kLower, "12345"},
      {"the mask: eight upper-case digits", 0x63F, 8, HexDigits::kUpper, "0000063F"},
      {"the widest value", 0xFFFFFFFF, 8, HexDigits::kUpper, "FFFFFFFF"},
      {"zero padded", 0, 8, HexDigits::kUpper, "00000000"},
  };
  for (const Case& c : cases) {
    // Sixteen bytes exceed the longest expected text, eight digits and a terminator, so every row
    // must fit; a row of more than fifteen digits would need a larger array.
    char text[16];
    TextBuilder builder(text);
    builder.AppendHex(c.value, c.minDigits, c.digits);
    EXPECT_TRUE(builder.fits()) << c.what;
    EXPECT_STREQ(text, c.expected) << c.what;
    // The length leaves out the terminator: "310" counts 3.
    EXPECT_EQ(builder.length(), std::string(c.expected).size()) << c.what;
  }
}

TEST(TextBuilder, JoinsPiecesAndCountedTexts) {
  char text[32];
  TextBuilder builder(text);
  // The count 3 takes just "PCI" from "PCI#VEN", so the text comes to 4 + 1 + 3 + 1 = 9
  // characters.
  builder.Append("Enum").Append("\\").Append("PCI#VEN", 3).Append("\\");
  EXPECT_TRUE(builder.fits());
  EXPECT_STREQ(text, "Enum\\PCI\\");
}

// A text is usable only when every piece fit with its terminator; otherwise it is cut where the
// buffer ends, still terminated, and says so.
TEST(TextBuilder, TellsWhenATextIsCut) {
  struct Case {
    const char* what;
    const char* first;
    const char* second;
    bool fits;
    const char* expected;
  };
  const Case cases[] = {
      {"one byte short of the end", "abc", "def", true, "abcdef"},
      {"exactly the buffer, leaving no room for the terminator", "abcd", "efg", false, "abcdef"},
      {"far past the end", "abcdefgh", "ijkl", false, "abcdef"},
      {"nothing at all", "", "", true, ""},
  };
  for (const Case& c : cases) {
    // Seven bytes hold six characters and the terminator, so "abcd" and "efg" lose the "g". The
    // array starts uninitialised, so even the row of empty pieces relies on the builder to
    // terminate it.
    char text[7];
    TextBuilder builder(text);
    // In the third row the first piece already overflows; the second must neither alter the text
    // nor make fits() true again.
    builder.Append(c.first).Append(c.second);
    EXPECT_EQ(builder.fits(), c.fits) << c.what;
    EXPECT_STREQ(text, c.expected) << c.what;
  }
  // Room for two digits: 0x123 keeps its leading "12", which reads like a whole number, so only
  // fits() tells that it was cut.
  char text[3];
  TextBuilder builder(text);
  EXPECT_FALSE(builder.AppendHex(0x123, 0, HexDigits::kLower).fits()) << "hex cut like any other piece";
  EXPECT_STREQ(text, "12");
}

}  // namespace
