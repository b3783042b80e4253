// Seeded random texts through every conversion. Buffers are heap blocks of exactly the size
// handed to the function, so AddressSanitizer reports any read past the length or write past the
// capacity. NVK_FUZZ_SCALE multiplies the number of cases.
#include "base/charset/Charset.h"
#include "base/charset/Cp850.h"
#include "base/charset/Utf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace {

// Generates random text, both valid and damaged, and checks properties that must hold for any
// input instead of fixed results. The generators draw from an engine that each test seeds with its
// own constant, so a failing round comes back on the next run, and the traced round number
// identifies it. Inputs are then copied into tight heap blocks, converted, and compared with the
// string-returning helpers or with the input itself. The count of rounds is a base number times
// the scale read from the environment.
int Scale() {
  const char* v = std::getenv("NVK_FUZZ_SCALE");
  if (v == nullptr || *v == '\0') return 1;
  const long n = std::strtol(v, nullptr, 10);
  // Text that is not a number parses as 0 and so becomes 1. The upper limit keeps the largest
  // product, 5000 * 10000 = 50,000,000, inside an int.
  return n < 1 ? 1 : (n > 10000 ? 10000 : static_cast<int>(n));
}

char32_t RandomScalar(std::mt19937_64& rng) {
  // Mostly short characters, sometimes the edges of each length.
  static constexpr char32_t kEdges[] = {0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF,
                                        0x10000, 0x1F600, 0x10FFFF};
  switch (rng() % 6) {
    case 0: return static_cast<char32_t>(rng() % 0x80);
    case 1: return static_cast<char32_t>(0x80 + rng() % 0x780);
    case 2: {
      char32_t c = static_cast<char32_t>(0x800 + rng() % 0xF800);
      // Surrogates are not scalar values, so the block 0xD800..0xDFFF is moved up to
      // 0xE000..0xE7FF. Without this the "valid" texts would contain sequences that the converters
      // reject.
      return (c >= 0xD800 && c <= 0xDFFF) ? c + 0x800 : c;
    }
    case 3: return static_cast<char32_t>(0x10000 + rng() % 0x100000);
    // Picks 4 and 5 both land here, so about a third of the characters are edge values.
    default: return kEdges[rng() % (sizeof(kEdges) / sizeof(kEdges[0]))];
  }
}

std::string RandomValidUtf8(std::mt19937_64& rng, std::size_t chars) {
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) nvk::utf::AppendUtf8(RandomScalar(rng), s);
  return s;
}

// Bytes that are mostly UTF-8-shaped: valid characters mixed with lead bytes, trailing bytes,
// overlong leads, surrogate encodings and the six-byte leads.
std::string RandomBytes(std::mt19937_64& rng) {
  static constexpr unsigned char kOdd[] = {0x00, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED,
                                           0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFB, 0xFC, 0xFD,
                                           0xFE, 0xFF, 0xA0, 0x9F, 0x8F, 0x90};
  const std::size_t len = rng() % 48;
  std::string s;
  // The length is tested before each append, so a multi-byte character may carry the string a few
  // bytes past len; callers must use size().
  while (s.size() < len) {
    const auto pick = rng() % 4;
    if (pick == 0) {
      nvk::utf::AppendUtf8(RandomScalar(rng), s);
    } else if (pick == 1) {
      s.push_back(static_cast<char>(rng() & 0xFF));
    } else {
      s.push_back(static_cast<char>(kOdd[rng() % sizeof(kOdd)]));
    }
  }
  return s;
}

std::u16string RandomUnits(std::mt19937_64& rng) {
  const std::size_t len = rng() % 24;
  std::u16string s;
  for (std::size_t i = 0; i < len; ++i) {
    switch (rng() % 4) {
      // Covers high and low surrogates alike, so pairs, lone halves and halves in the wrong order
      // all turn up.
      case 0: s.push_back(static_cast<char16_t>(0xD800 + rng() % 0x800)); break;
      case 1: s.push_back(static_cast<char16_t>(rng() % 0x80)); break;
      default: s.push_back(static_cast<char16_t>(rng() & 0xFFFF)); break;
    }
  }
  return s;
}

// An exact-size heap copy; new char[0] is a valid block of no bytes.
template <class T>
std::unique_ptr<T[]> HeapCopy(const std::basic_string<T>& s) {
  std::unique_ptr<T[]> p(new T[s.size()]);
  if (!s.empty()) std::memcpy(p.get(), s.data(), s.size() * sizeof(T));
  return p;
}

std::unique_ptr<char[]> HeapZeroTerminated(const std::string& s) {
  std::unique_ptr<char[]> p(new char[s.size() + 1]);
  // Zero bytes inside s are copied too, so the C string seen by the callee may end well before
  // s.size().
  std::memcpy(p.get(), s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

bool IsWellFormedUtf16(const char16_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= 0xD800 && p[i] <= 0xDBFF) {
      if (i + 1 >= n || p[i + 1] < 0xDC00 || p[i + 1] > 0xDFFF) return false;
      // Steps over the low half just checked; otherwise the next pass would see it as a lone low
      // surrogate and refuse a good pair.
      ++i;
    } else if (p[i] >= 0xDC00 && p[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

TEST(CharsetRandom, ValidUtf8RoundTripsThroughUtf16) {
  std::mt19937_64 rng(20261214);
  const int rounds = 3000 * Scale();
  for (int r = 0; r < rounds; ++r) {
    const std::string text = RandomValidUtf8(rng, rng() % 40);
    SCOPED_TRACE(r);
    // Never more units than bytes, never more bytes back than went in.
    const std::size_t cap16 = text.size() + 1;
    std::unique_ptr<char16_t[]> units(new char16_t[cap16]);
    const std::size_t n16 = dnc::Utf8ToUtf16(text.data(), text.size(), units.get(), cap16);
    // Valid text that is not empty must yield units; a result of 0 here would mean that it was
    // refused.
    ASSERT_EQ(text.empty(), n16 == 0);
    std::unique_ptr<char[]> back(new char[text.size()]);
    const std::size_t n8 = dnc::Utf16ToUtf8(units.get(), n16, back.get(), text.size());
    ASSERT_EQ(std::string(back.get(), n8), text);

    ASSERT_EQ(nvk::utf::Utf16ToUtf8(nvk::utf::Utf8ToUtf16(text)), text);
    ASSERT_EQ(std::u16string(units.get(), n16), nvk::utf::Utf8ToUtf16(text));
    ASSERT_TRUE(nvk::utf::IsValidUtf8(text));

    std::unique_ptr<char[]> ansi(new char[text.size()]);
    // The narrow encoding is UTF-8, so both narrow conversions must hand valid text back unchanged
    // in a buffer of the same size.
    ASSERT_EQ(std::string(ansi.get(), dnc::Utf8ToAnsi(text.data(), text.size(), ansi.get(), text.size())), text);
    std::unique_ptr<char[]> utf8(new char[text.size()]);
    ASSERT_EQ(std::string(utf8.get(), dnc::AnsiToUtf8(text.data(), text.size(), utf8.get(), text.size())), text);
  }
}

TEST(CharsetRandom, RandomBytesStayInsideTheirBuffers) {
  std::mt19937_64 rng(0x5eed0001);
  const int rounds = 5000 * Scale();
  for (int r = 0; r < rounds; ++r) {
    const std::string in = RandomBytes(rng);
    SCOPED_TRACE(r);
    const auto src = HeapCopy(in);
    const std::string sanitized = nvk::utf::SanitizeUtf8(in);
    ASSERT_TRUE(nvk::utf::IsValidUtf8(sanitized));
    // Sanitizing twice must change nothing more, since the replacement character is itself valid
    // UTF-8.
    ASSERT_EQ(nvk::utf::SanitizeUtf8(sanitized), sanitized);
    ASSERT_EQ(nvk::utf::Utf16ToUtf8(nvk::utf::Utf8ToUtf16(in)), sanitized);

    // Runs from 0 to two more than the input length, so that empty, too small and roomy
    // destinations all occur.
    const std::size_t cap = rng() % (in.size() + 3);

    // UTF-8 to UTF-16: what comes out is well formed and is exactly a prefix of the input.
    std::unique_ptr<char16_t[]> units(new char16_t[cap]);
    const std::size_t n16 = dnc::Utf8ToUtf16(src.get(), in.size(), units.get(), cap);
    ASSERT_LE(n16, cap);
    ASSERT_TRUE(IsWellFormedUtf16(units.get(), n16));
    const std::string again = nvk::utf::Utf16ToUtf8(std::u16string_view(units.get(), n16));
    // Matching the raw input, not the sanitized text, proves that this conversion stops at bad
    // bytes and puts no replacement in their place.
    ASSERT_EQ(in.compare(0, again.size(), again), 0);

    std::unique_ptr<char[]> ansi(new char[cap]);
    const std::size_t nAnsi = dnc::Utf8ToAnsi(src.get(), in.size(), ansi.get(), cap);
    ASSERT_LE(nAnsi, cap);
    ASSERT_EQ(in.compare(0, nAnsi, ansi.get(), nAnsi), 0);
    // The narrow copy accepts the same characters as the UTF-16 conversion but gives 0 when their
    // bytes do not fit. For "a\xC3\xA9b" and a capacity of 3, three units come out, they stand for
    // four bytes, and the expected count is 0.
    ASSERT_EQ(nAnsi, n16 == 0 || again.size() > cap ? 0 : again.size());

    std::unique_ptr<char[]> utf8(new char[cap]);
    const std::size_t nUtf8 = dnc::AnsiToUtf8(src.get(), in.size(), utf8.get(), cap);
    ASSERT_LE(nUtf8, cap);
    ASSERT_EQ(sanitized.compare(0, nUtf8, utf8.get(), nUtf8), 0);

    for (std::size_t i = 0; i < in.size(); ++i) {
      std::uint32_t cp = 0;
      // Starting at every byte also begins decoding in the middle of characters, and close to the
      // end leaves less than a whole sequence to read.
      const int used = dnc::DecodeUtf8(src.get() + i, in.size() - i, &cp);
      ASSERT_LE(static_cast<std::size_t>(used), in.size() - i);
    }

    const std::size_t cut = rng() % (in.size() + 2);
    const std::size_t kept = nvk::utf::Utf8CutLength(sanitized, cut);
    ASSERT_LE(kept, cut);
    ASSERT_TRUE(nvk::utf::IsValidUtf8(sanitized.substr(0, kept)));
    ASSERT_LE(nvk::utf::CutUtf8KeepingExtension(sanitized, cut).size(), cut);

    const auto bytes = HeapCopy(in);
    // The size may be odd, which leaves half a unit at the end; the result must still be valid
    // UTF-8.
    ASSERT_TRUE(nvk::utf::IsValidUtf8(nvk::utf::Utf16LeToUtf8(bytes.get(), in.size())));
    std::string oem;
    nvk::utf::Utf8ToCp850(in, oem);
    // Code page 850 has one byte per character, so the output cannot outgrow the input.
    ASSERT_LE(oem.size(), in.size());
    ASSERT_TRUE(nvk::utf::IsValidUtf8(nvk::utf::Cp850ToUtf8(in)));
  }
}

TEST(CharsetRandom, ZeroTerminatedFunctionsStopAtTheTerminator) {
  std::mt19937_64 rng(0x5eed0002);
  const int rounds = 3000 * Scale();
  for (int r = 0; r < rounds; ++r) {
    const std::string a = RandomBytes(rng);
    // A third of the rounds make b a prefix of a, because two independent random strings would
    // rarely agree up to the end of the shorter one.
    const std::string b = rng() % 3 == 0 ? a.substr(0, rng() % (a.size() + 1)) : RandomBytes(rng);
    SCOPED_TRACE(r);
    const auto za = HeapZeroTerminated(a);
    const auto zb = HeapZeroTerminated(b);
    // Up to the terminator: DecodeUtf8 of every position reads no byte after it.
    const std::size_t la = std::strlen(za.get());
    for (std::size_t i = 0; i <= la; ++i) {
      std::uint32_t cp = 0;
      const int used = dnc::DecodeUtf8(za.get() + i, &cp);
      // The terminator counts as readable, hence the + 1: at i == la one byte is left and no more
      // than one may be used.
      ASSERT_LE(static_cast<std::size_t>(used), la + 1 - i);
      ASSERT_EQ(dnc::DecodeUtf8CodePoint(za.get() + i), used == 0 ? 0u : cp);
    }
    const std::uint32_t n = rng() % 2 == 0 ? dnc::kNoLimit : static_cast<std::uint32_t>(rng() % 50);
    const int ab = dnc::CompareText(za.get(), zb.get(), n);
    const int ba = dnc::CompareText(zb.get(), za.get(), n);
    // Only the signs are compared, as the size of the result is not fixed; swapping the arguments
    // must flip the sign or keep 0.
    ASSERT_EQ((ab > 0) - (ab < 0), -((ba > 0) - (ba < 0)));
    const std::size_t limit = rng() % 60;
    std::size_t chars = 0, bytes = 0;
    dnc::CountUtf8Chars(za.get(), &chars, &bytes, limit);
    ASSERT_LE(bytes, limit);
    ASSERT_LE(bytes, la);
    ASSERT_LE(chars, bytes);
  }
}

TEST(CharsetRandom, RandomUtf16StaysInsideItsBuffers) {
  std::mt19937_64 rng(0x5eed0003);
  const int rounds = 5000 * Scale();
  for (int r = 0; r < rounds; ++r) {
    const std::u16string in = RandomUnits(rng);
    SCOPED_TRACE(r);
    const auto src = HeapCopy(in);
    // Three bytes per unit is the worst case, since a pair takes four bytes for two units. The
    // range therefore includes capacities that hold everything as well as ones that cut.
    const std::size_t cap = rng() % (in.size() * 3 + 2);
    std::unique_ptr<char[]> dst(new char[cap]);
    const std::size_t n = dnc::Utf16ToUtf8(src.get(), in.size(), dst.get(), cap);
    ASSERT_LE(n, cap);
    const std::string out(dst.get(), n);
    ASSERT_TRUE(nvk::utf::IsValidUtf8(out));
    // The same characters as the replacing helper, cut short at most.
    const std::string whole = nvk::utf::Utf16ToUtf8(in);
    // A prefix is enough even with ample room: a high surrogate in last place ends this output,
    // while the string helper writes a replacement for it.
    ASSERT_EQ(whole.compare(0, n, out), 0);
    ASSERT_TRUE(nvk::utf::IsValidUtf8(whole));
  }
}

TEST(CharsetRandom, EncodeThrowsOnlyAboveTheSixByteRange) {
  std::mt19937_64 rng(0x5eed0004);
  const int rounds = 5000 * Scale();
  for (int r = 0; r < rounds; ++r) {
    // The random shift spreads the values over all magnitudes; unshifted 64-bit numbers would
    // hardly ever fall in the encodable range. Negative values take the branch that must not
    // throw.
    const auto c = static_cast<std::int64_t>(rng()) >> (rng() % 64);
    // Six bytes is the longest form, so a seventh byte written would be outside the block.
    std::unique_ptr<char[]> out(new char[6]);
    if (c > 0x7FFFFFFF) {
      ASSERT_THROW(dnc::EncodeUtf8(c, out.get()), dnc::XCharError);
    } else {
      const int n = dnc::EncodeUtf8(c, out.get());
      ASSERT_GE(n, 1);
      ASSERT_LE(n, 6);
    }
  }
}

}  // namespace
