// Checks of the data files beside the program: the six language files against their sources and
// manifest, Resource.xml against the texts and pictures it names, and the pictures themselves.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "base/charset/Utf.h"
#include "platform/Ini.h"
#include "platform/ProgramDir.h"
#include "platform/gui/Gdi.h"
#include "platform/gui/Window.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace {

namespace fs = std::filesystem;

// Checks the shipped language files, layout and pictures against the source tree, using the
// program's own readers where it has them. Two environment variables give the runtime and source
// folders, and the fixture points the module directory at the first, so CUiResManager and
// GetLayoutSection read the files under test. The manifest is the common list of keys: each
// language, layout caption, message box text and GetString literal is held against it. English is
// the reference for format conversions and for spotting untranslated texts. The resource manager
// is shared, so tests choose a language before reading and the fixture puts English back.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The slash is added here, so callers append file names directly. An unset variable therefore
// gives "/", not an empty text, which is why SetUp tests the variable itself.
std::string RuntimeDir() { return EnvOr("NVK_RUNTIME_DIR", "") + "/"; }
std::string SourceDir() { return EnvOr("NVK_SOURCE_DIR", ""); }
std::string StringsDir() { return SourceDir() + "/ui_toolkit/data/strings/"; }

// The index goes to SetLanguage together with the file name. Index 0 is the reference the others
// are compared with, and index 4 picks the Japanese font in the character check.
struct Language {
  int index;
  const char* file;
  const char* source;
};
const Language kLanguages[] = {{0, "English.dat", "English.txt"},   {1, "Deutsch.dat", "Deutsch.txt"},
                               {2, "French.dat", "French.txt"},     {3, "Spanish.dat", "Spanish.txt"},
                               {4, "Japanese.dat", "Japanese.txt"}, {5, "Portuguesa(Br).dat", "Portuguesa(Br).txt"}};

// mayEqualEnglish marks a key whose translation may be the same as the English text, so that
// equality is not reported as a missing translation.
struct ManifestKey {
  std::string key;
  bool mayEqualEnglish;
};

std::vector<ManifestKey> ReadManifest() {
  std::vector<ManifestKey> keys;
  std::ifstream in(StringsDir() + "manifest.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ManifestKey k;
    std::string flag;
    // The second word is optional: without it flag stays empty and the key must differ from
    // English in the other languages.
    fields >> k.key >> flag;
    k.mayEqualEnglish = flag == "same";
    keys.push_back(k);
  }
  return keys;
}

// The source text as the INI reader gives it back: blanks trimmed, matching quotes removed, then
// the manager's backslash-n rule.
std::map<std::string, std::string> ReadSource(const std::string& name) {
  std::map<std::string, std::string> values;
  std::ifstream in(StringsDir() + name);
  std::string line;
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // For a text of blanks only, i equals the size and substr gives an empty string.
    return s.substr(i);
  };
  while (std::getline(in, line)) {
    // Only the first '=' separates, so a value may contain more of them.
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value = trim(line.substr(eq + 1));
    // The length check keeps a lone quote from matching itself. Blanks inside the quotes survive
    // because trimming came first: the value " a " in quotes keeps both blanks.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      // Only backslash followed by n is replaced; any other backslash, also one at the very end,
      // is copied as it stands.
      if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
        out += '\n';
        ++i;
      } else {
        out += value[i];
      }
    }
    // A key that appears twice keeps its later value.
    values[trim(line.substr(0, eq))] = out;
  }
  return values;
}

// Lists the printf conversions in the order they appear, with flags, width, precision and length:
// "%d files (%.2f %s)" gives %d, %.2f and %s. A doubled percent sign is listed too. Translations
// must give the same list as English because the program passes the same arguments whatever the
// language.
std::vector<std::string> PrintfConversions(const std::string& text) {
  static const std::regex conversion(R"(%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|L|z|j|t|I64)?[diouxXeEfgGcsSpC%])");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), conversion); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

class DataChecks : public ::testing::Test {
 protected:
  // The font and text measuring below needs the application object, so it is created once before
  // the first test.
  static void SetUpTestSuite() { nvk::gui::EnsureApplication(); }
  void SetUp() override {
    // A fatal failure here skips the test's body, so a missing setting shows as one clear failure.
    ASSERT_FALSE(EnvOr("NVK_RUNTIME_DIR", "").empty());
    nvk::platform::SetModuleDirOverride(RuntimeDir());
    // Reset after the directory changes, here and in TearDown, so that a layout loaded from the
    // previous directory is not reused.
    ResetLayoutDocument();
  }
  void TearDown() override {
    // The manager is one shared instance; without this the last language of one test would carry
    // over into the next.
    CUiResManager::Instance().SetLanguage(0, "English.dat");
    nvk::platform::SetModuleDirOverride("");
    ResetLayoutDocument();
  }
};

TEST_F(DataChecks, EveryKeyReadsAsItsSourceInAllSixLanguages) {
  const auto manifest = ReadManifest();
  ASSERT_FALSE(manifest.empty());
  const auto english = ReadSource("English.txt");
  auto& m = CUiResManager::Instance();
  for (const Language& lang : kLanguages) {
    SCOPED_TRACE(lang.file);
    // The file as shipped: UTF-16LE with a BOM, CR LF line ends, one section "string".
    std::ifstream raw(RuntimeDir() + lang.file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
    const std::string text = nvk::utf::Utf16LeToUtf8(bytes.data() + 2, bytes.size() - 2);
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("[string]\r\n", 0), 0u);
    // Compares totals, so a line feed without its carriage return makes the numbers differ.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));

    const auto source = ReadSource(lang.source);
    m.SetLanguage(lang.index, lang.file);
    for (const ManifestKey& k : manifest) {
      const std::string got = m.GetString(k.key.c_str());
      EXPECT_FALSE(got.empty()) << k.key;
      // at() throws for a key the source lacks, which fails the test instead of comparing with an
      // empty text.
      EXPECT_EQ(got, source.at(k.key)) << k.key;
      EXPECT_EQ(PrintfConversions(got), PrintfConversions(english.at(k.key))) << k.key;
      if (lang.index != 0 && !k.mayEqualEnglish) {
        EXPECT_NE(got, english.at(k.key)) << k.key << " is not translated";
      }
    }
  }
}

// The English texts users read: one file is said in the singular, and words are spelt right
// (the browser's own English texts included).
TEST_F(DataChecks, EnglishTextsSayOneFileAndSpellTheirWords) {
  auto& m = CUiResManager::Instance();
  m.SetLanguage(0, "English.dat");
  char text[256];
  // The text itself is the format and takes an int, a double and a string, in that order; 0.5
  // comes out as 0.50.
  std::snprintf(text, sizeof text, m.GetString("FoundFileTipOne").c_str(), 1, 0.5, "MB");
  EXPECT_STREQ(text, "1 file found (0.50 MB)");
  std::snprintf(text, sizeof text, m.GetString("FoundFileTip1One").c_str(), 1, 0.5, "MB");
  EXPECT_NE(std::string(text).find("1 file found so far (0.50 MB)"), std::string::npos) << text;
  std::ifstream browser(SourceDir() + "/Resource/Eng/FileSelCtrl.xml");
  const std::string browserTexts((std::istreambuf_iterator<char>(browser)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(browserTexts.empty());
  EXPECT_NE(browserTexts.find("Lost Partition"), std::string::npos);
  // The browser's file is searched as raw text, the program's own texts value by value.
  for (const char* wrong : {"Losted", "Janurary", "Feberary", "Augest"}) {
    EXPECT_EQ(browserTexts.find(wrong), std::string::npos) << wrong;
    for (const auto& [key, value] : ReadSource("English.txt")) EXPECT_EQ(value.find(wrong), std::string::npos) << key;
  }
}

TEST_F(DataChecks, EveryCharacterIsInItsLanguagesPinnedFont) {
  const auto manifest = ReadManifest();
  for (const Language& lang : kLanguages) {
    // Japanese is checked against Meiryo UI and the other five languages against Arial.
    QFont font = MakeGdiQFont(16, FW_NORMAL, false, lang.index == 4 ? kFaceMeiryoUi : kFaceArial);
    // The pinned font itself, without fallback: a character it lacks would be drawn by another.
    QFont pinned(QFontInfo(font).family());
    // QFontInfo gives the family that was really matched, which may differ from the one asked for.
    QFontMetrics metrics(pinned);
    const auto source = ReadSource(lang.source);
    for (const ManifestKey& k : manifest) {
      const std::u16string units = nvk::utf::Utf8ToUtf16(source.at(k.key));
      const QString text = QString::fromStdU16String(units);
      // Walking UTF-32 keeps a surrogate pair together, so a character above U+FFFF is looked up
      // once as itself and not as two halves.
      for (char32_t c : text.toUcs4()) {
        if (c == '\n') continue;
        EXPECT_TRUE(metrics.inFontUcs4(c)) << lang.file << " " << k.key << " U+" << std::hex << static_cast<uint32_t>(c);
      }
    }
  }
}

std::set<int> PictureIds() {
  std::set<int> ids;
  std::ifstream in(RuntimeDir() + "Pictures/pictures.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // atoi stops at the first blank, so only the leading id of the line is used; an id listed
    // under two types is kept once.
    ids.insert(std::atoi(line.c_str()));
  }
  return ids;
}

TEST_F(DataChecks, LayoutSectionsNameOnlyKeysAndPicturesThatExistAndKeepCaptionIdsFree) {
  const auto manifest = ReadManifest();
  std::set<std::string> keys;
  for (const auto& k : manifest) keys.insert(k.key);
  const std::set<int> pictures = PictureIds();
  ASSERT_FALSE(pictures.empty());
  TiXmlDocument doc;
  ASSERT_TRUE(doc.LoadFile((RuntimeDir() + "Resource.xml").c_str(), TIXML_ENCODING_UTF8));
  // Outside captions and the menu, an item must not carry one of these ids, or a click on it would
  // be taken for a caption button.
  const std::set<int> captionCommands = {1, 2, 133, 136, 139, 148};
  for (TiXmlElement* section = doc.RootElement()->FirstChildElement(); section; section = section->NextSiblingElement()) {
    const std::string name = section->Value();
    SCOPED_TRACE(name);
    EXPECT_NE(GetLayoutSection(name.c_str()), nullptr);
    // The length check comes first because compare would throw if the start position wrapped below
    // zero for a short name.
    const bool caption = name.size() >= 7 && name.compare(name.size() - 7, 7, "Caption") == 0;
    std::set<int> ids;
    // The menu's entries are numbered by "Id"; its language submenu is an element of its own.
    const bool menu = name == "MenuItem";
    // Submenu entries are put into one list with the section's direct items, so their ids must be
    // unique among them too.
    std::vector<TiXmlElement*> elements;
    for (TiXmlElement* item = section->FirstChildElement(); item; item = item->NextSiblingElement()) {
      if (menu && item->FirstChildElement()) {
        for (TiXmlElement* sub = item->FirstChildElement(); sub; sub = sub->NextSiblingElement()) elements.push_back(sub);
        // The submenu's element name doubles as a text key.
        EXPECT_EQ(keys.count(item->Value()), 1u) << "submenu " << item->Value();
      } else {
        elements.push_back(item);
      }
    }
    for (TiXmlElement* item : elements) {
      const char* idText = item->Attribute(menu ? "Id" : "id");
      // A missing id becomes 0 and is reported by the next check instead of handing atoi a null
      // pointer.
      const int id = std::atoi(idText ? idText : "0");
      EXPECT_NE(id, 0) << item->Value();
      EXPECT_TRUE(ids.insert(id).second) << "id " << id << " twice";
      if (!caption && !menu) {
        EXPECT_EQ(captionCommands.count(id), 0u) << "body item " << id << " would act as a caption command";
      }
      for (const char* attr : {"normal", "over", "click", "disable"}) {
        const char* v = item->Attribute(attr);
        // An absent attribute or 0 means that the state has no picture, so only other values need
        // an entry in the picture list.
        if (v && std::atoi(v) != 0) {
          EXPECT_EQ(pictures.count(std::atoi(v)), 1u) << id << " " << attr << "=" << v;
        }
      }
      for (const char* attr : {"caption", "caption1", "caption2", "url"}) {
        const char* v = item->Attribute(attr);
        if (v && *v) {
          EXPECT_EQ(keys.count(v), 1u) << id << " " << attr << "=" << v;
        }
      }
    }
  }
  // The sections the toolkit itself reads.
  for (const char* name : {"HomeCaption", "PopBaseCaption", "MessageBox"}) EXPECT_NE(GetLayoutSection(name), nullptr) << name;
  std::set<int> home;
  for (TiXmlElement* e = GetLayoutSection("HomeCaption")->FirstChildElement(); e; e = e->NextSiblingElement()) {
    home.insert(std::atoi(e->Attribute("id")));
  }
  // An exact set: an item added to or dropped from the layout must be matched here.
  EXPECT_EQ(home, (std::set<int>{133, 136, 139, 148, 177, 299}));
  std::set<int> box;
  for (TiXmlElement* e = GetLayoutSection("MessageBox")->FirstChildElement(); e; e = e->NextSiblingElement()) {
    box.insert(std::atoi(e->Attribute("id")));
  }
  EXPECT_EQ(box, (std::set<int>{500, 501}));
}

TEST_F(DataChecks, PushButtonCaptionsFitInAllSixLanguages) {
  auto& m = CUiResManager::Instance();
  TiXmlDocument doc;
  ASSERT_TRUE(doc.LoadFile((RuntimeDir() + "Resource.xml").c_str(), TIXML_ENCODING_UTF8));
  for (const Language& lang : kLanguages) {
    m.SetLanguage(lang.index, lang.file);
    for (TiXmlElement* section = doc.RootElement()->FirstChildElement(); section; section = section->NextSiblingElement()) {
      for (TiXmlElement* item = section->FirstChildElement(); item; item = item->NextSiblingElement()) {
        const char* type = item->Attribute("type");
        // Only items of type 3, the push buttons, are measured.
        if (!type || std::atoi(type) != 3) continue;
        const int width = std::atoi(item->Attribute("right")) - std::atoi(item->Attribute("left"));
        std::vector<std::string> texts;
        if (item->Attribute("caption")) texts.push_back(m.GetString(item->Attribute("caption")));
        // The message box may put the yes and no texts on its buttons instead.
        if (std::string(section->Value()) == "MessageBox") {
          texts.push_back(m.GetString("YES"));
          texts.push_back(m.GetString("NO"));
        }
        for (const std::string& text : texts) {
          // The default look draws weight 600, the plain look 500: the wider must fit, with a margin.
          QFontMetrics metrics(MakeGdiQFont(16, 600, false, UiFontFace.load()));
          // The 8 pixels are the total margin: a button from left 10 to right 100 is 90 wide and
          // may hold at most 82 pixels of text.
          EXPECT_LE(metrics.horizontalAdvance(QString::fromStdString(text)), width - 8)
              << lang.file << " " << section->Value() << " " << item->Attribute("id") << " \"" << text << "\"";
        }
      }
    }
  }
}

// Whether the text lies within the message box's text area when laid out there.
::testing::AssertionResult FitsMessageBox(const std::string& text) {
  // Created at the first call and kept for later ones, since many texts are measured in each
  // language.
  static std::unique_ptr<Dc> dc = Dc::CreateMemoryDc(420, 183);
  const RECT rc = QRMMessageBox::MeasureText(dc.get(), text);
  // Right and bottom are compared as positions within the box, not as the text's width and height.
  if (rc.right <= 381 && rc.bottom <= 135) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "laid out to (" << rc.right << ", " << rc.bottom << "), the area ends at (381, 135)";
}

TEST_F(DataChecks, EveryMessageBoxTextFitsTheBoxInAllSixLanguages) {
  std::set<std::string> manifestKeys;
  for (const ManifestKey& k : ReadManifest()) manifestKeys.insert(k.key);
  std::vector<std::string> keys;
  std::ifstream in(StringsDir() + "message_box_keys.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CR LF ending in place, and with it the key would not
    // be found.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    EXPECT_TRUE(manifestKeys.count(line)) << line << " is not in the manifest";
    // A key missing from the manifest is reported but still measured, so one run shows both
    // problems.
    keys.push_back(line);
  }
  auto& m = CUiResManager::Instance();
  for (const Language& lang : kLanguages) {
    m.SetLanguage(lang.index, lang.file);
    // The measure itself: five short lines fit, six do not, nor does one word wider than the area.
    EXPECT_TRUE(FitsMessageBox("1\n2\n3\n4\n5")) << lang.file;
    // These two negative cases guard the check itself: a measure that accepted anything would let
    // the texts below pass unseen.
    EXPECT_FALSE(FitsMessageBox("1\n2\n3\n4\n5\n6")) << lang.file;
    EXPECT_FALSE(FitsMessageBox(std::string(80, 'W'))) << lang.file;
    for (const std::string& key : keys) {
      const std::string text = m.GetString(key.c_str());
      EXPECT_FALSE(text.empty()) << lang.file << " " << key;
      EXPECT_TRUE(FitsMessageBox(text)) << lang.file << " " << key << " \"" << text << "\"";
    }
  }
}

TEST_F(DataChecks, PicturesDecodeAtTheirSizesAndKeyedOnesSitOnTheirKeyColour) {
  struct Size {
    std::vector<int> ids;
    int width;
    int height;
  };
  const Size sizes[] = {
      {{199, 200, 201, 202, 203, 204, 205, 350}, 80, 28},
      {{361}, 54, 54},
      {{193, 195}, 13, 13},
      {{517, 518, 519}, 18, 18},
      {{245, 390, 391, 392, 393}, 24, 24},
      {{380, 381}, 32, 32},
      // Caption buttons: close, minimise, menu, maximise, restore, import.
      {{260, 261, 262, 263, 272, 273, 274, 275, 276, 277, 278, 279, 600, 601, 602, 603, 604, 605, 606, 607, 608,
        609, 610, 611},
       16,
       16},
      // The update check's "newest" badge, drawn unstretched into its 46-pixel square.
      {{268}, 46, 46},
      {{321, 324}, 52, 52},
      // The location tiles' pictures, normal and selected, stretched into 26×25 by the tile.
      {{226, 254, 287, 253, 252, 250, 283, 286, 288, 285, 284, 282}, 26, 25},
  };
  for (const Size& s : sizes) {
    for (int id : s.ids) {
      // Folder "2" is the number of the bitmap type, RT_BITMAP; the manifest loop below builds the
      // same path from its type column.
      QImage image(QString::fromStdString(RuntimeDir() + "Pictures/2/" + std::to_string(id) + ".png"));
      ASSERT_FALSE(image.isNull()) << id;
      EXPECT_EQ(image.size(), QSize(s.width, s.height)) << id;
    }
  }
  // Every picture of the manifest decodes at its stated size; a keyed one has its key in the
  // corners, and the same picture drawn through the key leaves the ground there.
  std::ifstream in(RuntimeDir() + "Pictures/pictures.txt");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    int id = 0, w = 0, h = 0;
    std::string key;
    std::string typeText;
    // A line reads id, type, width, height, key. The key is a hexadecimal colour, or "-" for a
    // picture without one.
    f >> id >> typeText >> w >> h >> key;
    // Bitmaps are kept lossless; the named type "JPEG" is what its name says.
    const bool jpeg = typeText == kPictureTypeJpeg;
    if (!jpeg) {
      EXPECT_EQ(std::atoi(typeText.c_str()), RT_BITMAP) << id;
    }
    QImageReader reader(QString::fromStdString(RuntimeDir() + "Pictures/" + typeText + "/" + std::to_string(id) + (jpeg ? ".jpg" : ".png")));
    // Asked before read(), because a reader whose image has already been consumed may no longer
    // name a format.
    EXPECT_EQ(reader.format(), QByteArray(jpeg ? "jpeg" : "png")) << id;
    QImage image = reader.read();
    // Fatal, because the corner checks below rely on this size; a picture that failed to decode
    // has size 0 by 0 and stops here as well.
    ASSERT_EQ(image.size(), QSize(w, h)) << id;
    if (key != "-") {
      const QRgb k = static_cast<QRgb>(std::stoul(key, nullptr, 16));
      for (QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)}) {
        // The mask drops the alpha byte: key FF00FF matches the opaque pixel FFFF00FF.
        EXPECT_EQ(image.pixel(corner) & 0xFFFFFF, k) << id;
      }
    }
    ++count;
  }
  // An unreadable or emptied list would run the loop zero times and pass; the lower bound turns
  // that into a failure.
  EXPECT_GE(count, 35);
}

TEST_F(DataChecks, EveryKeyLiteralPassedToGetStringIsInTheManifest) {
  std::set<std::string> keys;
  for (const auto& k : ReadManifest()) keys.insert(k.key);
  // Matches only calls whose whole argument is a string literal; keys built at run time are not
  // seen. Since \s also covers line breaks and each file is searched as one text, a call split
  // over two lines is still found.
  static const std::regex call(R"(GetString\(\s*"([^"]+)\"\s*\))");
  int files = 0;
  for (const char* folder : {"base", "platform", "storage", "model", "ntfs", "fat_ext", "raw", "ui_toolkit", "file_browser", "app", "launcher"}) {
    const fs::path root = fs::path(SourceDir()) / folder;
    // A folder that does not exist is passed over, so the file count at the end has to prove that
    // sources were really searched.
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      ++files;
      std::ifstream in(entry.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
        // Group 1 is the key between the quotes.
        EXPECT_EQ(keys.count((*it)[1].str()), 1u) << entry.path() << ": " << (*it)[1].str();
      }
    }
  }
  // Fails when the source folder setting leads nowhere, where the loops would otherwise find
  // nothing to object to.
  EXPECT_GT(files, 10);
}

}  // namespace
