// The narrow/UTF-8/UTF-16 conversions and the code-point encoder and decoder, case by case.
#include "base/charset/Charset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs each conversion over a table of inputs and exact expected outputs, including malformed,
// truncated and overlong sequences and destinations that are too small. The buffer conversions get
// a vector a little longer than the capacity they are told, and the extra elements must keep their
// fill value. Results are compared as hex text, so a failure prints readable bytes and embedded
// zeros are not lost. The later tests cover the encoder, the decoder, comparison, counting and the
// exception.
std::string Hex(const std::string& s) {
  std::string out;
  // Two digits, a space and the terminator fill this exactly.
  char buf[4];
  // Taking each byte as unsigned matters: a signed 0xC3 would be widened to 0xFFFFFFC3 and no
  // longer print as two digits.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof(buf), "%02X ", c);
    out += buf;
  }
  return out;
}

std::string Hex16(const std::u16string& s) {
  std::string out;
  char buf[6];
  for (char16_t c : s) {
    std::snprintf(buf, sizeof(buf), "%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// These two build the filler that places a bad sequence after an exact number of units, in the
// source and in the expected output.
std::string Ascii(std::size_t n) { return std::string(n, 'x'); }
std::u16string Ascii16(std::size_t n) { return std::u16string(n, u'x'); }

struct Utf8ToUtf16Case {
  const char* what;
  std::string in;
  std::size_t cap;
  std::u16string out;  // empty: the result is 0
};

// Three endings must be kept apart. A sequence cut off by the end of the input keeps the text
// before it, so "ab\xE2\x82" gives "ab". A malformed sequence in the rows below gives 0 and loses
// even good text in front of it. A full destination keeps the whole characters that fit and never
// half a pair. A code point above U+10FFFF gives 0 after 32 units, yet after 33 it ends the text
// and keeps those units.
TEST(Charset, Utf8ToUtf16Table) {
  const Utf8ToUtf16Case cases[] = {
      {"two-byte letter", "a\xC3\xA9" "b", 10, u"a\u00E9b"},
      {"four bytes become a surrogate pair", "\xF0\x9F\x98\x80", 10, {0xD83D, 0xDE00}},
      {"highest code point", "\xF4\x8F\xBF\xBF", 2, {0xDBFF, 0xDFFF}},
      {"bad trailing byte gives 0", "\xC3\x28", 10, u""},
      {"cut inside a sequence keeps what came before", "ab\xE2\x82", 10, u"ab"},
      {"cut after the lead byte", "ab\xF0", 10, u"ab"},
      {"name ending in a two-byte letter converts whole", "caf\xC3\xA9", 4, u"caf\u00E9"},
      {"name ending in a three-byte letter converts whole", "x\xE2\x82\xAC", 2, u"x\u20AC"},
      {"name ending in a four-byte character converts whole", "x\xF0\x9F\x98\x80", 3, {u'x', 0xD83D, 0xDE00}},
      {"capacity ends inside a surrogate pair", "a\xF0\x9F\x98\x80" "b", 2, u"a"},
      {"capacity ends inside a surrogate pair at the start", "\xF0\x9F\x98\x80", 1, u""},
      {"capacity ends before the text", "abcdef", 3, u"abc"},
      {"embedded NUL is a character", std::string("a\0b", 3), 10, std::u16string(u"a\0b", 3)},
      {"overlong slash", "\xC0\xAF", 10, u""},
      {"overlong NUL inside a name", "a\xC0\x80" "b", 10, u""},
      {"overlong three-byte slash", "\xE0\x80\xAF", 10, u""},
      {"overlong four-byte slash", "\xF0\x80\x80\xAF", 10, u""},
      {"overlong five-byte form", "\xF8\x80\x80\x80\xAF", 10, u""},
      {"overlong six-byte form", "\xFC\x83\xBF\xBF\xBF\xBF", 10, u""},
      {"encoded high surrogate", "a\xED\xA0\x80", 10, u""},
      {"encoded low surrogate", "\xED\xBF\xBF" "a", 10, u""},
      {"stray trailing byte", "a\x80" "b", 10, u""},
      {"lead byte 0xFE", "a\xFE" "bcdefgh", 10, u""},
      {"above U+10FFFF at the start gives 0", "\xF4\x90\x80\x80", 10, u""},
      {"above U+10FFFF after 32 units gives 0", Ascii(32) + "\xF4\x90\x80\x80" "y", 64, u""},
      {"above U+10FFFF after 33 units ends the text", Ascii(33) + "\xF4\x90\x80\x80" "y", 64, Ascii16(33)},
      {"six-byte form after 33 units ends the text", Ascii(33) + "\xFD\xBF\xBF\xBF\xBF\xBF", 64, Ascii16(33)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Four units beyond the stated capacity serve as a guard; any change to them shows a write
    // past the end.
    std::vector<char16_t> dst(c.cap + 4, 0xAAAA);
    const std::size_t n = dnc::Utf8ToUtf16(c.in.data(), c.in.size(), dst.data(), c.cap);
    EXPECT_EQ(Hex16(std::u16string(dst.data(), n)), Hex16(c.out));
    for (std::size_t i = c.cap; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xAAAA) << "written past the capacity";
  }
  char16_t one[1];
  // A null source and a zero capacity both give 0 and are not errors.
  EXPECT_EQ(dnc::Utf8ToUtf16(nullptr, 3, one, 1), 0u);
  EXPECT_EQ(dnc::Utf8ToUtf16("abc", 3, one, 0), 0u);
}

struct Utf16ToUtf8Case {
  const char* what;
  std::u16string in;
  std::size_t cap;
  std::string out;
};

// An unpaired surrogate becomes EF BF BD and the unit after it is still read on its own, but a
// high surrogate in last place ends the text with no replacement. For the pair D83D DE00 the code
// point is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes.
TEST(Charset, Utf16ToUtf8Table) {
  const Utf16ToUtf8Case cases[] = {
      {"letters", u"a\u00E9\u20AC", 10, "a\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", {0xD83D, 0xDE00}, 10, "\xF0\x9F\x98\x80"},
      {"lowest pair", {0xD800, 0xDC00}, 10, "\xF0\x90\x80\x80"},
      {"highest pair", {0xDBFF, 0xDFFF}, 10, "\xF4\x8F\xBF\xBF"},
      {"high surrogate before a letter: the letter is kept", {0xD83D, u'A'}, 10, "\xEF\xBF\xBD" "A"},
      {"two high surrogates then a low one", {0xD83D, 0xD83D, 0xDE00}, 10, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"lone low surrogate", {u'a', 0xDE00, u'b'}, 10, "a\xEF\xBF\xBD" "b"},
      {"high surrogate as the last unit ends the text", {u'A', 0xD83D}, 10, "A"},
      {"character that does not fit ends the text", u"a\u00E9", 2, "a"},
      {"pair that does not fit", {u'a', 0xD83D, 0xDE00}, 4, "a"},
      {"exact fit", {0xD83D, 0xDE00}, 4, "\xF0\x9F\x98\x80"},
      {"NUL unit", std::u16string(u"a\0b", 3), 10, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> dst(c.cap + 4, '\x55');
    const std::size_t n = dnc::Utf16ToUtf8(c.in.data(), c.in.size(), dst.data(), c.cap);
    EXPECT_EQ(Hex(std::string(dst.data(), n)), Hex(c.out));
    for (std::size_t i = c.cap; i < dst.size(); ++i) EXPECT_EQ(dst[i], '\x55') << "written past the capacity";
  }
  char one[1];
  EXPECT_EQ(dnc::Utf16ToUtf8(u"a", 0, one, 1), 0u);
  EXPECT_EQ(dnc::Utf16ToUtf8(u"a", 1, one, 0), 0u);
}

// Shared by the two narrow conversions, which treat bad input in opposite ways: one refuses it,
// the other replaces it.
struct NarrowCase {
  const char* what;
  std::string in;
  std::size_t cap;
  std::string out;  // empty: the result is 0
};

// Room for some of the characters is not enough here: "a\xC3\xA9b" needs four bytes, and with
// three the result is 0, not the part that would fit.
TEST(Charset, Utf8ToAnsiChecksAndCopies) {
  const NarrowCase cases[] = {
      // The narrow code page is UTF-8: what a Western code page would turn into 61 E9 62 stays as it is.
      {"accented letter", "a\xC3\xA9" "b", 4, "a\xC3\xA9" "b"},
      {"does not fit as a whole", "a\xC3\xA9" "b", 3, ""},
      {"bad trailing byte", "\xC3\x28", 10, ""},
      {"overlong form", "a\xC0\xAF", 10, ""},
      {"encoded surrogate", "\xED\xA0\x80", 10, ""},
      {"cut sequence", "ab\xE2\x82", 10, "ab"},
      {"four-byte character", "\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
      {"four-byte character with too little room", "\xF0\x9F\x98\x80", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> dst(c.cap + 4, '\x55');
    const std::size_t n = dnc::Utf8ToAnsi(c.in.data(), c.in.size(), dst.data(), c.cap);
    EXPECT_EQ(Hex(std::string(dst.data(), n)), Hex(c.out));
    for (std::size_t i = c.cap; i < dst.size(); ++i) EXPECT_EQ(dst[i], '\x55');
  }
}

// A replacement takes three bytes, so output can be longer than input, and it is written whole or
// not at all: "a\xFF" needs 1 + 3 bytes, so a capacity of 3 leaves just "a". A truncated sequence
// gets one replacement, while the overlong pair gets one for each byte.
TEST(Charset, AnsiToUtf8ReplacesInvalidBytes) {
  const NarrowCase cases[] = {
      {"valid text is copied", "a\xC3\xA9" "b", 10, "a\xC3\xA9" "b"},
      {"invalid byte", "a\xFF" "b", 10, "a\xEF\xBF\xBD" "b"},
      {"overlong form: one replacement per byte", "\xC0\xAF", 10, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated sequence at the end", "a\xE2\x82", 10, "a\xEF\xBF\xBD"},
      {"replacement that does not fit", "a\xFF", 3, "a"},
      {"empty input", "", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> dst(c.cap + 4, '\x55');
    const std::size_t n = dnc::AnsiToUtf8(c.in.data(), c.in.size(), dst.data(), c.cap);
    EXPECT_EQ(Hex(std::string(dst.data(), n)), Hex(c.out));
    for (std::size_t i = c.cap; i < dst.size(); ++i) EXPECT_EQ(dst[i], '\x55');
  }
}

struct DecodeCase {
  const char* in;  // zero-terminated
  int used;        // 0: bad sequence
  std::uint32_t cp;
};

// The decoder accepts values up to 0x7FFFFFFF, beyond the Unicode range, but refuses overlong
// forms and surrogates. In F8 88 80 80 80 the second byte carries the value 8, shifted by three
// groups of six bits: 8 << 18 = 0x200000, the smallest value that needs five bytes.
TEST(Charset, DecodeUtf8Table) {
  const DecodeCase cases[] = {
      {"A", 1, 0x41},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},  // the real code point, not less 0x10000
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xF8\x88\x80\x80\x80", 5, 0x200000},
      {"\xFC\x84\x80\x80\x80\x80", 6, 0x4000000},
      {"\xFD\xBF\xBF\xBF\xBF\xBF", 6, 0x7FFFFFFF},
      {"\xC0\xAF", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\xC0\x80", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      {"\xFC\x83\xBF\xBF\xBF\xBF", 0, 0},
      {"\xED\xA0\x80", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
      {"\xC3\x28", 0, 0},
      {"\xC3", 0, 0},
      {"\xE2\x82", 0, 0},
      {"\x80", 0, 0},
      {"\xBF", 0, 0},
      {"\xFE\x80\x80\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    // A marker that no row expects, so a decoder that stored something for a bad sequence would be
    // noticed.
    std::uint32_t cp = 0xDEADBEEF;
    EXPECT_EQ(dnc::DecodeUtf8(c.in, &cp), c.used);
    EXPECT_EQ(cp, c.used == 0 ? 0xDEADBEEF : c.cp) << "a bad sequence stores nothing";
    EXPECT_EQ(dnc::DecodeUtf8CodePoint(c.in), c.cp);
    // With exactly the bytes of the sequence the bounded form agrees; one byte less is bad.
    const std::size_t len = std::strlen(c.in);
    cp = 0;
    EXPECT_EQ(dnc::DecodeUtf8(c.in, len, &cp), c.used);
    // Skips the bad rows, which have nothing to shorten, and the one-byte row, which would leave a
    // length of 0.
    if (c.used > 1) {
      EXPECT_EQ(dnc::DecodeUtf8(c.in, len - 1, &cp), 0);
    }
  }
}

// The code point is a signed 64-bit value so that negative numbers and numbers too large for 32
// bits can be passed as well.
struct EncodeCase {
  std::int64_t cp;
  std::string out;
};

// A negative value is written as its low byte: -0x1BF ends in 0x41 in two's complement, so the
// output is "A". From 0x80 on, the rows sit on both sides of the points where the length grows, up
// to six bytes for 0x7FFFFFFF.
TEST(Charset, EncodeUtf8Table) {
  const EncodeCase cases[] = {
      {0x41, "A"},
      {0, std::string(1, '\0')},
      {-1, "\xFF"},
      {-0x1BF, "\x41"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
      {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    char out[6];
    const int n = dnc::EncodeUtf8(c.cp, out);
    EXPECT_EQ(Hex(std::string(out, static_cast<std::size_t>(n))), Hex(c.out));
  }
  // The exception carries the value narrowed to int, so 0xFFFFFFFF is reported as -1 and 1 << 40
  // as 0. The expected code and message apply the same cast.
  for (std::int64_t bad : {std::int64_t{0x80000000}, std::int64_t{0xFFFFFFFF}, std::int64_t{1} << 40}) {
    char out[6];
    try {
      dnc::EncodeUtf8(bad, out);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const dnc::XCharError& e) {
      EXPECT_EQ(e.Code(), static_cast<int>(bad));
      EXPECT_EQ(std::string(e.what()), "XCharError:" + std::to_string(static_cast<int>(bad)));
    }
  }
}

TEST(Charset, EncodeThenDecodeIsIdentityExceptSurrogates) {
  // Visits every code point below 0x20000 and then each 97th, which keeps the loop short while
  // still sampling the upper planes.
  for (std::uint32_t c = 0; c < 0x110000; c += (c < 0x20000 ? 1 : 97)) {
    char buf[7] = {};
    const int n = dnc::EncodeUtf8(c, buf);
    std::uint32_t back = 0;
    const int used = dnc::DecodeUtf8(buf, static_cast<std::size_t>(n), &back);
    // The encoder writes surrogates as ordinary three-byte forms, and the decoder must refuse
    // them, so these values do not survive the round trip.
    if (c >= 0xD800 && c <= 0xDFFF) {
      ASSERT_EQ(used, 0) << c;
    } else {
      ASSERT_EQ(used, n) << c;
      ASSERT_EQ(back, c);
    }
  }
}

struct CompareCase {
  const char* a;
  const char* b;
  std::uint32_t n;
  int sign;
};

// The limit does not hide a difference in length: "abc" against "abcd" with limit 2 is still
// negative, although "abx" and "aby" are equal at that limit. The byte 0xC3 is 195 and sorts after
// 'z', 122; compared as signed chars the order would be reversed.
TEST(Charset, CompareTextTable) {
  const CompareCase cases[] = {
      {"abc", "abcd", 2, -1},
      {"abcd", "abc", 2, 1},
      {"abcd", "abce", 3, 0},
      {"abcd", "abce", 4, -1},
      {"abx", "aby", 2, 0},
      {"b", "a", 0, 0},
      {"", "", 5, 0},
      {"", "a", 5, -1},
      {"abc", "abd", dnc::kNoLimit, -1},
      {"abc", "abc", dnc::kNoLimit, 0},
      {"\xC3\xA9", "z", dnc::kNoLimit, 1},  // bytes compare unsigned
      {"\xC3\xA9", "z", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + std::to_string(c.n));
    const int r = dnc::CompareText(c.a, c.b, c.n);
    // Reduces the result to -1, 0 or 1, because only its sign is relied on.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

struct CountCase {
  const char* s;
  std::size_t limit;
  std::size_t chars;
  std::size_t bytes;
};

// The limit counts bytes, and a character is counted at its lead byte. With limit 1, "\xC3\xA9"
// therefore gives one character and one byte, while two stray trailing bytes give no characters
// and two bytes.
TEST(Charset, CountUtf8CharsTable) {
  const CountCase cases[] = {
      {"a\xC3\xA9" "b", 100, 3, 4},  // the two-byte letter counts once
      {"\xC3\xA9\xC3\xA9", 100, 2, 4},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", 100, 2, 7},
      {"\xC3\xA9", 1, 1, 1},
      {"abc", 0, 0, 0},
      {"abc", 2, 2, 2},
      {"", 100, 0, 0},
      {"\x80\xBF", 100, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.s) + " limit " + std::to_string(c.limit));
    // Starting from 99 shows up a call that leaves either output unset, even for the rows that
    // expect 0.
    std::size_t chars = 99, bytes = 99;
    dnc::CountUtf8Chars(c.s, &chars, &bytes, c.limit);
    EXPECT_EQ(chars, c.chars);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(Charset, ErrorMessage) {
  const dnc::XCharError e(42);
  EXPECT_STREQ(e.what(), "XCharError:42");
  EXPECT_EQ(e.Code(), 42);
  // Reading the message through the base class proves that a handler for std::exception gets the
  // same text.
  const std::exception& base = e;
  EXPECT_STREQ(base.what(), "XCharError:42");
}

}  // namespace
