// The browser's configuration: language folders and "Languange.ini", the layout reading rules,
// the browser texts, and the delivered data files (every key present, every text fits).
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <fstream>

#include "file_browser/FileSelCtrlConfig.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::browser {
namespace {

// Checks the configuration from both ends: small hand-written inputs pin down how the reading code
// treats missing, malformed and oversized values, and the delivered language files are then held
// to those limits. The English layout serves as the template that the other languages are compared
// with, element by element. The tests that write settings do so in temporary directories, while
// the delivered files are only read from the source tree.
std::string ReadAllText(const std::string& path) {
  // A file that cannot be opened reads as empty text, so a check for non-empty content also
  // catches a missing file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BrowserConfig, LanguageFolderFromTheIniFile) {
  struct Case {
    const char* ini;  // null: no file
    const char* folder;
  };
  // No file, no readable section and a non-numeric id all end at English, while a number outside
  // the known languages gives no language folder at all: 99 and -1 leave just the base directory
  // with its slash.
  const std::vector<Case> cases = {
      {nullptr, "Eng/"}, {"[Language]\nId=1\n", "Ger/"}, {"[Language]\nId=5\n", "Por(Br)/"},
      {"[Language]\nId=99\n", ""}, {"[Language]\nId=-1\n", ""}, {"[Language]\nId=abc\n", "Eng/"},
      {"\x01\xff garbage", "Eng/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini != nullptr ? c.ini : "(none)");
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // configuration object below reads it.
    if (c.ini != nullptr) std::ofstream(dir / "Languange.ini") << c.ini;
    CFileSelCtrlConfig config(dir.path());
    EXPECT_EQ(config.GetLanguageFolder(), dir.path() + "/" + c.folder);
  }
  TempDir dir;
  CFileSelCtrlConfig config(dir.path());
  // English is already in force without a file, so setting language 0 reports no change and must
  // not create one.
  EXPECT_FALSE(config.SetLanguage(0));
  EXPECT_FALSE(std::filesystem::exists(dir / "Languange.ini"));
  EXPECT_TRUE(config.SetLanguage(4));
  EXPECT_EQ(config.GetLayoutFilePath(), dir.path() + "/Jpn/FileSelCtrl.xml");
  // A second object has to read the choice from disk, which shows that it was saved and not just
  // held in memory.
  EXPECT_EQ(CFileSelCtrlConfig(dir.path()).GetLanguage(), 4);
}

TEST(BrowserConfig, ReadingRules) {
  TiXmlDocument doc;
  doc.Parse("<R><S Int='42' Big='99999999999' Neg='-99999999999' Bad='abc' Lead='12px' "
            "Fits='0123456789012345678' Over='01234567890123456789' Multi='abcdefghijklmnopqr\xC3\xA9'/></R>");
  const TiXmlElement* s = doc.RootElement()->FirstChildElement("S");
  struct IntCase {
    const TiXmlElement* section;
    const char* attribute;
    int32_t want;
  };
  // The value starts at 7, so the cases separate "untouched" from "set to 0": a null section
  // leaves 7, while a missing or non-numeric attribute gives 0. Numbers too large for 32 bits stop
  // at the limits, and "12px" yields its leading 12.
  for (const IntCase& c : std::vector<IntCase>{{s, "Int", 42}, {s, "Missing", 0}, {nullptr, "Int", 7},
                                               {s, "Big", INT32_MAX}, {s, "Neg", INT32_MIN}, {s, "Bad", 0},
                                               {s, "Lead", 12}}) {
    int32_t v = 7;
    ReadLayoutInt(c.section, c.attribute, &v);
    EXPECT_EQ(v, c.want) << c.attribute;
  }
  struct TextCase {
    const char* attribute;
    const char* want;
  };
  for (const TextCase& c : std::vector<TextCase>{{"Fits", "0123456789012345678"}, {"Over", "keep"},
                                                 {"Missing", "keep"}, {"Multi", "keep"}}) {
    // The 20 bytes include the terminator: 19 characters fit, and 20 leave the old text whole
    // instead of being cut. "Multi" has 19 characters, but its last one takes two bytes in UTF-8,
    // so it is 20 bytes long and is refused too.
    char field[20] = "keep";
    ReadLayoutText(s, c.attribute, field, sizeof(field));
    EXPECT_STREQ(field, c.want) << c.attribute;
  }
  PreviewTexts texts;
  EXPECT_EQ(texts.Get("LostPartition"), "Lost Partition");
  EXPECT_EQ(texts.Get("TipOfLoading"), "Loading,Please wait...");
  TiXmlDocument layout;
  // The literal is split before "en" because a hex escape takes in every hex digit that follows,
  // and 'e' is one.
  layout.Parse("<F><PreviewWnd><TextResource><ButClose>Schlie\xC3\x9F" "en</ButClose>"
               "<Size>0123456789012345678901</Size></TextResource></PreviewWnd></F>");
  texts.Load(layout.RootElement());
  EXPECT_EQ(texts.Get("ButClose"), "Schlie\xC3\x9F" "en");
  // The 22-byte text is too long for its field, so the built-in text stays.
  EXPECT_EQ(texts.Get("Size"), "Size");
  // Loading from null keeps the texts loaded earlier; it does not go back to the built-in ones.
  texts.Load(nullptr);
  EXPECT_EQ(texts.Get("ButClose"), "Schlie\xC3\x9F" "en");
}

TEST(BrowserConfig, DeliveredLayoutFilesHaveEveryKeyAndFit) {
  const std::string eng = SourceDir() + "/Resource/Eng/FileSelCtrl.xml";
  TiXmlDocument engDoc;
  ASSERT_TRUE(engDoc.LoadFile(eng.c_str()));
  // Every attribute and element of the English file, with the fields of the texts.
  const std::map<std::string, size_t> textFields = {
      {"PreviewViewTip", 30}, {"IconViewTip", 30}, {"ReportViewTip", 30}, {"SplitterViewTip", 30},
      {"TreeName0", 20}, {"TreeName1", 20}, {"TreeName2", 20}, {"TreeName3", 20}, {"SelectAll", 20},
      {"Bad", 20}, {"Low", 20}, {"Half", 20}, {"High", 20}, {"Button", 20}, {"Name", 20}};
  for (const char* lang : {"Eng", "Ger", "Fra", "Spa", "Jpn", "Por(Br)"}) {
    SCOPED_TRACE(lang);
    const std::string path = SourceDir() + "/Resource/" + lang + "/FileSelCtrl.xml";
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(path.c_str()));
    // Same structure as the English file: every element and attribute present.
    std::vector<std::pair<const TiXmlElement*, const TiXmlElement*>> stack{{engDoc.RootElement(), doc.RootElement()}};
    size_t texts = 0;
    while (!stack.empty()) {
      auto [want, have] = stack.back();
      stack.pop_back();
      // An element absent from the language file was stacked as null and is caught here, before
      // its attributes are read.
      ASSERT_NE(have, nullptr) << want->Value();
      for (const TiXmlAttribute* a = want->FirstAttribute(); a != nullptr; a = a->Next()) {
        const char* v = have->Attribute(a->Name());
        ASSERT_NE(v, nullptr) << want->Value() << "/" << a->Name();
        const std::string name = a->Name();
        size_t field = 30;
        if (textFields.count(name) != 0) field = textFields.at(name);
        // Strictly less, to leave a byte for the terminator. Lengths are in bytes, so accented and
        // Japanese letters use up a field faster than English ones.
        EXPECT_LT(std::strlen(v), field) << name;
        ++texts;
      }
      for (const TiXmlElement* c = want->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        // Children are matched by name, so their order in a translation may differ from the
        // English file.
        stack.push_back({c, have->FirstChildElement(c->Value())});
      }
    }
    // Guards against a nearly empty English file, with which the walk above would pass without
    // comparing much.
    EXPECT_GT(texts, 100u);
    // The browser texts fit their fields and differ from English except in the English file.
    PreviewTexts preview;
    preview.Load(doc.RootElement());
    const TiXmlElement* res = doc.RootElement()->FirstChildElement("PreviewWnd")->FirstChildElement("TextResource");
    size_t translated = 0;
    for (const PreviewTexts::Entry& e : PreviewTexts::Entries()) {
      const TiXmlElement* el = res->FirstChildElement(e.key);
      ASSERT_NE(el, nullptr) << e.key;
      ASSERT_NE(el->GetText(), nullptr) << e.key;
      EXPECT_LT(std::strlen(el->GetText()), e.field) << e.key;
      // A text the loader had refused would come back as its built-in fallback, so this shows that
      // the delivered one is really used.
      EXPECT_EQ(preview.Get(e.key), el->GetText());
      translated += std::string(el->GetText()) != e.fallback;
    }
    // The English file must equal the built-in fallbacks exactly. Other languages need only more
    // than 12 differing texts, as some words may be the same in both.
    if (std::string(lang) == "Eng") EXPECT_EQ(translated, 0u);
    else EXPECT_GT(translated, 12u);
    // The paused-scan warning of the preview is delivered in every language.
    const std::string warning = ReadPreviewWndText(path, "UncompletedWarning", "");
    EXPECT_FALSE(warning.empty());
    EXPECT_LT(warning.size(), 260u);
  }
  // This reader gives a different text for the key than the PreviewTexts default "Loading,Please
  // wait..." tested above, so one cannot replace the other.
  EXPECT_EQ(ReadPreviewWndText(eng, "TipOfLoading", ""), "Loading...");
  EXPECT_FALSE(ReadAllText(SourceDir() + "/Resource/FileType.xml").empty());
}

}  // namespace
}  // namespace nvk::test::browser
