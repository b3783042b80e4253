/*
 * Checks the RTF reader against a word processor's output instead of hand-written snippets.
 * LibreOffice converts three short texts in one run, the results are packed into one cached file,
 * and each is unpacked, turned back to text and compared with its source. Texts and results are
 * matched by position, so packing and unpacking must keep the same order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "file_browser/readers/RtfReader.h"
#include "platform/RichText.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace nvk::file_browser {
namespace {

struct RtfSampleText {
  const char* name;
  const char* text;
};

const RtfSampleText kRtfSampleTexts[] = {
    {"latin", "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9""e, na\xC3\xAFve \xE2\x82\xAC 100"},
    {"cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80"},
    {"japanese", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0"},
};

// LibreOffice's rich text of the three texts, made once (one headless run) and cached.
std::vector<std::string> LibreOfficeRtfSamples() {
  // The key does not depend on the texts, so a change to them needs a new key, or a cached pack
  // may still hold the old ones.
  test::KitImage packed = test::CachedImage("preview rtf samples v1", [](const std::string& path, test::Manifest&) {
    test::TempDir work;
    const std::string d = work.path();
    std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + d + "/profile", "--headless",
                                     "--convert-to", "rtf", "--outdir", d + "/lo"};
    for (const auto& s : kRtfSampleTexts) {
      std::ofstream(d + "/" + s.name + ".fodt")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
             "office:mimetype=\"application/vnd.oasis.opendocument.text\">"
             "<office:body><office:text><text:p>"
          << s.text << "</text:p><text:p>second line</text:p></office:text></office:body></office:document>\n";
      argv.push_back(d + "/" + s.name + ".fodt");
    }
    test::RunTool(argv, {.env = {"HOME=" + d}});
    std::ofstream out(path, std::ios::binary);
    for (const auto& s : kRtfSampleTexts) {
      std::string rtf = test::ReadAll(d + "/lo/" + s.name + ".rtf");
      // RTF has newlines of its own, so each document is stored behind its length and not up to a
      // separator.
      out << rtf.size() << '\n' << rtf;
    }
  });
  std::string all = test::ReadAll(packed.path);
  std::vector<std::string> rtfs;
  size_t at = 0;
  while (at < all.size()) {
    size_t nl = all.find('\n', at);
    if (nl == std::string::npos) break;
    size_t len = std::stoul(all.substr(at, nl - at));
    rtfs.push_back(all.substr(nl + 1, len));
    // For "5\nhello3\nabc" the first newline is at 1, so the next length is read from 1 + 1 + 5 =
    // 7.
    at = nl + 1 + len;
  }
  return rtfs;
}

// Makes each run of white space one space and drops it at both ends: "a \n\tb " gives "a b".
// Paragraph breaks become spaces too, so the test compares words and not layout.
std::string NormaliseSpace(const std::string& s) {
  std::string out;
  for (char c : s) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(PreviewRtfSamples, LibreOfficeTextsComeBack) {
  std::vector<std::string> rtfs = LibreOfficeRtfSamples();
  ASSERT_EQ(rtfs.size(), std::size(kRtfSampleTexts));
  for (size_t i = 0; i < rtfs.size(); ++i) {
    SCOPED_TRACE(kRtfSampleTexts[i].name);
    ASSERT_FALSE(rtfs[i].empty());
    EXPECT_EQ(NormaliseSpace(platform::RtfToText(rtfs[i])), NormaliseSpace(std::string(kRtfSampleTexts[i].text) + "\nsecond line"));
    test::TempDir dir;
    std::ofstream(dir / "s.rtf", std::ios::binary) << rtfs[i];
    EXPECT_TRUE(IsRtfFile(dir / "s.rtf"));
  }
}

}  // namespace
}  // namespace nvk::file_browser
