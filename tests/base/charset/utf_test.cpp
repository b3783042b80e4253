// The replacing UTF-8/UTF-16 helpers, the cut on a character boundary and code page 850.
#include "base/charset/Cp850.h"
#include "base/charset/Utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace nvk::utf;

const std::string kFffd = "\xEF\xBF\xBD";

struct SanitizeCase {
  const char* what;
  std::string in;
  std::string out;
};

TEST(Utf, SanitizeTable) {
  const SanitizeCase cases[] = {
      {"valid text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a real U+FFFD stays", kFffd, kFffd},
      {"lone invalid byte", "a\xFF" "b", "a" + kFffd + "b"},
      {"overlong slash: one per byte", "\xC0\xAF", kFffd + kFffd},
      {"encoded surrogate: one per byte", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"truncated three-byte sequence is one part", "\xE2\x82" "a", kFffd + "a"},
      {"truncated four-byte sequence is one part", "\xF0\x9F\x98", kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"five-byte form", "\xF8\x88\x80\x80\x80", kFffd + kFffd + kFffd + kFffd + kFffd},
      {"stray trailing bytes", "\x80\xBF", kFffd + kFffd},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SanitizeUtf8(c.in), c.out);
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out);
    EXPECT_TRUE(IsValidUtf8(SanitizeUtf8(c.in)));
    // The UTF-16 road replaces the same way.
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.in)), c.out);
  }
}

TEST(Utf, Utf16ReplacesUnpairedSurrogates) {
  const std::u16string in = {u'a', 0xD83D, 0xDE00, 0xDE00, 0xD83D, u'b', 0xD800};
  EXPECT_EQ(Utf16ToUtf8(in), "a\xF0\x9F\x98\x80" + kFffd + kFffd + "b" + kFffd);
}

// The buffer form writes what the string form returns, never more than three bytes a unit (the
// bound is reached by units of three bytes and by unpaired surrogates).
TEST(Utf, Utf16IntoABufferMatchesTheString) {
  std::u16string mixed = {u'a', 0xD83D, 0xDE00, 0xDE00, 0xD83D, u'b', 0xD800, 0x00E9, 0x4E2D, 0xFFFF};
  const std::u16string cases[] = {u"", u"plain", mixed, std::u16string(300, char16_t{0x4E2D}),
                                  std::u16string(300, char16_t{0xDC00}), std::u16string(299, char16_t{0xD800}) + u"x"};
  for (const std::u16string& in : cases) {
    SCOPED_TRACE(in.size());
    std::string buffer(3 * in.size() + 8, '\x7E');
    const std::size_t n = Utf16ToUtf8(in, buffer.data());
    EXPECT_EQ(buffer.substr(0, n), Utf16ToUtf8(in));
    EXPECT_LE(n, 3 * in.size());
    EXPECT_EQ(buffer.substr(3 * in.size()), std::string(8, '\x7E'));
  }
}

TEST(Utf, Utf16LeBytes) {
  // "é😀" little-endian, then an odd byte.
  const unsigned char bytes[] = {0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x41};
  EXPECT_EQ(Utf16LeToUtf8(bytes, 6), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16LeToUtf8(bytes, 7), "\xC3\xA9\xF0\x9F\x98\x80" + kFffd);
  EXPECT_EQ(Utf16LeToUnits(bytes, 3), std::u16string({0x00E9, 0xFFFD}));
  EXPECT_EQ(Utf8ToUtf16Le("\xC3\xA9\xF0\x9F\x98\x80"), std::string(reinterpret_cast<const char*>(bytes), 6));
  EXPECT_EQ(Utf16LeToUtf8(nullptr, 4), "");
}

struct CutCase {
  std::string in;
  std::size_t max;
  std::string out;
};

TEST(Utf, CutOnCharacterBoundary) {
  const CutCase cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80x", 3, ""},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      // Malformed bytes are characters of their own and may be cut between.
      {"\xFF\xFF\xFF", 2, "\xFF\xFF"},
      {"a\xE2\x82\xE2\x82\xAC", 3, "a\xE2\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " max " + std::to_string(c.max));
    EXPECT_EQ(CutUtf8(c.in, c.max), c.out);
    EXPECT_EQ(Utf8CutLength(c.in, c.max), c.out.size());
  }
}

TEST(Utf, CutKeepingExtension) {
  const CutCase cases[] = {
      {"short.txt", 20, "short.txt"},
      {"abcdefgh.txt", 10, "abcdef.txt"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9.txt", 8, "\xC3\xA9\xC3\xA9.txt"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9.txt", 9, "\xC3\xA9\xC3\xA9.txt"},
      {"archive.tar.gz", 10, "archive.gz"},
      {"noextension_long_name", 8, "noextens"},
      {".hiddenfile_long", 8, ".hiddenf"},
      {"a.verylongextension", 10, "a.verylong"},
      // An extension longer than half the limit is cut with the rest.
      {"abc.\xF0\x9F\x98\x80", 7, "abc."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " max " + std::to_string(c.max));
    const std::string out = CutUtf8KeepingExtension(c.in, c.max);
    EXPECT_LE(out.size(), c.max);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Cp850, EveryByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    const std::string oem(1, static_cast<char>(b));
    const std::string utf8 = Cp850ToUtf8(oem);
    EXPECT_TRUE(IsValidUtf8(utf8)) << b;
    std::string back;
    EXPECT_TRUE(Utf8ToCp850(utf8, back)) << b;
    EXPECT_EQ(back, oem) << b;
  }
}

TEST(Cp850, KnownBytesAndMissingCharacters) {
  // 0x82 e acute, 0x99 O diaeresis, 0xE1 sharp s, 0x9C pound sign, 0xD5 dotless i, 0xF2 double low line.
  EXPECT_EQ(Cp850ToUtf8("\x82\x99\xE1\x9C\xD5\xF2"), "\xC3\xA9\xC3\x96\xC3\x9F\xC2\xA3\xC4\xB1\xE2\x80\x97");
  std::string out;
  EXPECT_FALSE(Utf8ToCp850("a\xE2\x82\xAC" "b", out));  // the euro sign is not in code page 850
  EXPECT_EQ(out, "a_b");
  EXPECT_FALSE(Utf8ToCp850("a\xFF", out, '?'));
  EXPECT_EQ(out, "a?");
  EXPECT_TRUE(Utf8ToCp850("R\xC3\x89SUM\xC3\x89", out));
  EXPECT_EQ(out, "R\x90SUM\x90");
}

}  // namespace
