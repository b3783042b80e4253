// Rich text to plain text for the plain text views.
#include <gtest/gtest.h>

#include "base/charset/Utf.h"
#include "platform/RichText.h"
#include "tests/fixtures/ByteFlipper.h"

namespace {

TEST(RichTextTest, TextSurvivesAndTablesAndMarkupGo) {
  struct Case {
    std::string rtf;
    std::string plain;
  };
  const Case cases[] = {
      {"plain <b>text</b>", "plain <b>text</b>"},
      {"{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}\\f0 Hello\\par World}", "Hello\nWorld"},
      {"{\\rtf1 a\\tab b\\line c}", "a\tb\nc"},
      {"{\\rtf1 caf\\'e9 \\'80}", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"{\\rtf1\\uc1 \\u26085?\\u26412?}", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
      {"{\\rtf1 {\\*\\generator Hidden;}shown \\{x\\} \\\\}", "shown {x} \\"},
      {"{\\rtf1 <img src=\"/etc/passwd\">}", "<img src=\"/etc/passwd\">"},
      {"{\\rtf1 cut\\'4", "cut"},
  };
  for (const Case& c : cases) EXPECT_EQ(nvk::platform::RtfToPlainText(c.rtf), c.plain) << c.rtf;
}

// Nesting past what the converter holds costs no memory per group; the text inside is still read,
// and the state of the groups around it comes back when they close.
TEST(RichTextTest, NestingPastTheHeldGroupsKeepsTheTextAndTheOuterState) {
  const std::string open(10000, '{');
  const std::string close(10000, '}');
  const struct {
    std::string rtf;
    std::string text;
  } cases[] = {
      {"{\\rtf1 " + open + "x" + close + " y}", "x y"},
      {"{\\rtf1 " + open + "{\\*\\unknown hidden}shown" + close + "}", "shown"},
      {"{\\rtf1 {\\*\\unknown " + open + "hidden" + close + "} after}", " after"},
  };
  for (const auto& c : cases) EXPECT_EQ(nvk::platform::RtfToText(c.rtf), c.text);
}

TEST(RichTextTest, DamagedAndDeeplyNestedInputGivesValidTextWithoutCrashing) {
  std::string deep = "{\\rtf1 " + std::string(100000, '{') + "x";
  EXPECT_TRUE(nvk::utf::IsValidUtf8(nvk::platform::RtfToPlainText(deep)));
  const std::string base = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 H\\'e9llo\\par \\u26085? W\\{orld\\}}";
  // The fixed seed repeats the same damage on each run, so a failure can be reproduced. Each round
  // starts from a fresh copy and asks for 1 to 5 flips; only valid UTF-8 is required, not any
  // particular text.
  nvk::test::ByteFlipper flipper(7);
  for (int i = 0; i < 500; ++i) {
    std::string copy = base;
    flipper.Flip(std::span<uint8_t>(reinterpret_cast<uint8_t*>(copy.data()), copy.size()), 1 + i % 5);
    EXPECT_TRUE(nvk::utf::IsValidUtf8(nvk::platform::RtfToPlainText(copy)));
  }
}

}  // namespace
