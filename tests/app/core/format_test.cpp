// The fixed-buffer formatters and the UTF-8 helpers behind the tips' character counts.
#include <cstring>

#include "app/core/Format.h"

namespace {

using nvk::app::SanitizeUtf8;
using nvk::app::Utf8Head;
using nvk::app::Utf8Length;

// Checks that the bounded formatters cut their output to the buffer without splitting a character,
// and that the UTF-8 helpers count, repair and cut text by characters. The formatter test uses
// SanitizeUtf8 as its judge: text that comes back unchanged holds no broken sequence.
TEST(AppFormat, BuffersTruncateAndTerminateOnCharacterBoundaries) {
  struct Case {
    const char* what;
    std::string argument;
    size_t bufferSize;
    std::string expected;
  };
  const std::string longPath(300, 'p');
  // 130 two-byte characters: 259 bytes would split the 130th, so 129 of them are kept.
  std::string umlauts;
  for (int i = 0; i < 130; ++i) umlauts += "\xC3\xA4";
  const Case cases[] = {
      {"short", "/opt/nvk/", kMaxPathBuffer, "/opt/nvk/Config.dat"},
      {"long path cut to 259", longPath, kMaxPathBuffer, longPath.substr(0, 259)},
      {"two-byte characters", umlauts, kMaxPathBuffer, umlauts.substr(0, 258)},
      {"buf20 short", "12", kBuf20, "12Config.dat"},
      {"buf20 cut", "1234567890", kBuf20, "1234567890Config.da"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The eight extra bytes are guards: a formatter that writes past its limit changes an X.
    std::vector<char> buffer(c.bufferSize + 8, 'X');
    // Neither formatter is told a size, so the buffer size of the case has to select the matching
    // one. For kBuf20 that leaves 19 bytes of text and the terminator.
    int n = c.bufferSize == kBuf20 ? SprintfBuf20(buffer.data(), "%sConfig.dat", c.argument.c_str())
                                   : FormatMaxPath(buffer.data(), "%sConfig.dat", c.argument.c_str());
    std::string got(buffer.data());
    EXPECT_LE(got.size(), c.bufferSize - 1);
    // The return value is the length after cutting, unlike snprintf, which reports the length the
    // full text would have had.
    EXPECT_EQ(static_cast<size_t>(n), got.size());
    EXPECT_EQ(got, c.expected);
    // Nothing past the buffer is touched.
    for (size_t i = c.bufferSize; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 'X');
    EXPECT_EQ(SanitizeUtf8(got), got) << "a character was cut in half";
  }
}

TEST(AppFormat, CharacterCountsAndRepairs) {
  EXPECT_EQ(Utf8Length(""), 0u);
  EXPECT_EQ(Utf8Length("abc"), 3u);
  EXPECT_EQ(Utf8Length("\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xB9\xE3\x82\xAF"), 4u);  // ディスク
  EXPECT_EQ(Utf8Length("\xF0\x9F\x98\x80x"), 2u);
  EXPECT_EQ(Utf8Length("\xFF\xC3"), 2u);  // invalid bytes count one each
  EXPECT_EQ(SanitizeUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(SanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");        // overlong '/'
  EXPECT_EQ(SanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(SanitizeUtf8("\xE3\x83"), "\xEF\xBF\xBD\xEF\xBF\xBD");        // cut at the end
  // The limit counts characters, not bytes: 2 keeps four bytes here. A limit beyond the end
  // returns the whole text.
  EXPECT_EQ(Utf8Head("\xC3\xA4\xC3\xB6\xC3\xBC", 2), "\xC3\xA4\xC3\xB6");
  EXPECT_EQ(Utf8Head("ab", 5), "ab");
}

TEST(AppFormat, NullArgumentsWriteNothingHarmful) {
  char buffer[kBuf20];
  EXPECT_EQ(SprintfBuf20(buffer, "%s", ""), 0);
  EXPECT_EQ(buffer[0], '\0');
  va_list none{};
  // A null buffer gives 0 even though the size passed with it is 10.
  EXPECT_EQ(nvk::app::FormatBounded(nullptr, 10, "x", none), 0);
}

}  // namespace
