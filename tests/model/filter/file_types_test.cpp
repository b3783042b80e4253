// The file-type vocabulary: extensions to type ids, and the sample record of a named file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "model/filter/FileTypes.h"

namespace {

// Each name goes through the narrow and the wide lookup, which must agree. A result of 0 means no
// type was found, and the same 0 is the id of the "Raw" entry, so a miss and that entry look alike
// here.
TEST(FileTypes, TypeOfANameByItsExtension) {
  struct Case {
    std::string name;
    uint16_t type;
  };
  // The last dot decides: "arch.tar.gz" gives GZ (29), not TAR (59). "photo.jpeg" has an
  // acceptable length but gives 0 because the table holds only the spelling JPG, with no alias for
  // it. Four characters after the dot still work, as "x.DOCX" shows with 69.
  const Case cases[] = {
      {"PHOTO.jpg", 33}, {"photo.JPG", 33}, {"photo.Jpg", 33}, {"photo.jpeg", 0},
      {"db.accdb", 0},   // five characters after the dot are refused
      {".jpg", 0},       // the only dot is the first character
      {"a.b", 0},        {"ab", 0},   {"name.", 0},  {"setup.exe", 26}, {"x.DOCX", 69},
      {"arch.tar.gz", 29}, {"a.3ds", 1}, {"raw.raw", 0}, {"clip.mpg", 0},  // 0 and 74 are not mapped
      {"a.j\xC3\xA9", 0},
  };
  CFileTypeMap map;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast keeps only the low 8 bits of the size, so a name added to the table must stay
    // within 255 characters; one of 256 would be passed as length 0.
    EXPECT_EQ(map.FindTypeA(c.name.c_str(), static_cast<uint8_t>(c.name.size())), c.type);
    // Every char becomes one char16_t with no UTF-8 decoding, so both calls get the same length.
    // Where char is signed, byte 0xC3 widens to 0xFFC3 rather than 0x00C3; neither occurs in a
    // known extension, so 0 holds both ways.
    std::u16string wide(c.name.begin(), c.name.end());
    EXPECT_EQ(map.FindTypeW(wide.c_str(), static_cast<uint8_t>(wide.size())), c.type);
  }
  EXPECT_EQ(map.FindTypeA(nullptr, 5), 0);
  // Only the given length counts: "photo.jpgXYZ" cut after "jpg".
  EXPECT_EQ(map.FindTypeA("photo.jpgXYZ", 9), 33);
  // FindType takes the bare extension without a dot. The next call passes "pngx" with length 3 and
  // still gets 47, so the fourth character is not considered.
  EXPECT_EQ(map.FindType(u"png", 3), 47);
  EXPECT_EQ(map.FindType(u"pngx", 3), 47);
}

TEST(FileTypes, ExtractExtension) {
  char16_t out[4] = {};
  // Starts at a value no extension here can have, so the checks below prove that the call wrote
  // the length.
  uint8_t length = 99;
  EXPECT_EQ(ExtractExtensionA("a.JPG", 5, out, &length), 1u);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::u16string(out, length), u"JPG");
  EXPECT_EQ(ExtractExtensionA("ab.", 3, out, &length), 1u);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(ExtractExtensionA("a.", 2, out, &length), 0u);
  EXPECT_EQ(ExtractExtensionA("abcdef", 6, out, &length), 0u);
  EXPECT_EQ(ExtractExtensionW(u"x.\u00E9", 3, out, &length), 1u);
  EXPECT_EQ(out[0], u'\u00E9');
  // Narrow bytes are widened as they are, without conversion.
  EXPECT_EQ(ExtractExtensionA("x.\xE9", 3, out, &length), 1u);
  // Guards against sign extension: a signed char 0xE9 widened directly would become 0xFFE9.
  EXPECT_EQ(out[0], char16_t{0xE9});
}

TEST(FileTypes, TableEntries) {
  EXPECT_STREQ(GetFileTypeExtension(33), "JPG");
  EXPECT_STREQ(GetFileTypeDescription(33), "JPEG Graphics file");
  EXPECT_STREQ(GetFileTypeExtension(74), "MPG");
  // An entry without a description yields an empty string, not null; EXPECT_STREQ treats the two
  // as different, so callers may rely on a readable pointer.
  EXPECT_STREQ(GetFileTypeDescription(74), "");
  EXPECT_STREQ(GetFileTypeExtension(0), "Raw");
  // Id 72 has a table entry although a file name ending in .accdb is refused by the name lookup.
  EXPECT_STREQ(GetFileTypeExtension(72), "ACCDB");
  EXPECT_STREQ(GetFileTypeExtension(500), "");
  EXPECT_STREQ(GetFileTypeExtension(5000), "");
  // A user-defined extension keeps 16 characters, so two that share their first 5 stay apart.
  EXPECT_TRUE(RegisterUserFileType(1000, "ABCDEFGHIJKLMNOPQ"));
  EXPECT_STREQ(GetFileTypeExtension(1000), "ABCDEFGHIJKLMNOP");
  // Ids just outside the user range are refused: 1000 is accepted above, 999 and 2000 are not.
  EXPECT_FALSE(RegisterUserFileType(999, "X"));
  EXPECT_FALSE(RegisterUserFileType(2000, "X"));
  // A user-defined extension never enters the map.
  EXPECT_EQ(CFileTypeMap().FindTypeA("a.ABCD", 6), 0);
}

TEST(FileTypes, ClusterInfoRecord) {
  // A new record uses -1 for cluster and sector because 0 is a valid position, as the SetW call at
  // the end shows.
  CFileTypeClusterInfo info;
  EXPECT_EQ(info.GetTypeId(), 0u);
  EXPECT_EQ(info.GetCluster(), -1);
  EXPECT_EQ(info.GetSector(), -1);
  // The refusals come before the first successful call, so the -1 check after them shows that a
  // refused call left the cluster alone. A negative cluster, a negative sector or an unknown
  // extension is each enough to refuse.
  EXPECT_EQ(info.SetA("a.jpg", 5, -1, 10), 0u);
  EXPECT_EQ(info.SetA("a.jpg", 5, 10, -1), 0u);
  EXPECT_EQ(info.SetA("a.zzz", 5, 10, 10), 0u);
  EXPECT_EQ(info.GetCluster(), -1);  // unchanged
  EXPECT_EQ(info.SetA("a.jpg", 5, 10, 20), 1u);
  EXPECT_EQ(info.GetTypeId(), 33u);
  EXPECT_EQ(info.GetCluster(), 10);
  EXPECT_EQ(info.GetSector(), 20);
  // A filled record can be set again, and the new type replaces the old one.
  EXPECT_EQ(info.SetW(u"b.png", 5, 0, 0), 1u);
  EXPECT_EQ(info.GetTypeId(), 47u);
}

// The whole built-in table, as every user of it (folder names of carved files included) reads it.
TEST(FileTypes, TheBuiltInTableWhole) {
  struct Entry {
    uint32_t id;
    const char* extension;
    const char* description;
  };
  // Ids run from 0 to 74 without a gap, and the loop over empty ids starts at 75, so adding an
  // entry means moving that start too. Extensions of ids 1 to 73 must stay distinct, or one could
  // not map back to its own id.
  const Entry table[] = {
      {0, "Raw", "Raw"},
      {1, "3DS", "3DS file"},
      {2, "3GP", "3GP Multimedia file"},
      {3, "ADP", "Access Project file"},
      {4, "ANI", "ANI file"},
      {5, "AI", "Adobe Illustrator file"},
      {6, "ASF", "Audio Streaming Format file"},
      {7, "AU", "AU file"},
      {8, "AVI", "Audio Video Interleave file"},
      {9, "BMP", "Bitmap file"},
      {10, "CAB", "Cabinet file"},
      {11, "CDR", "COREL Darw file"},
      {12, "CHM", "CHM file"},
      {13, "CLK", "Corel Draw Corel RAVE Image file"},
      {14, "CMX", "Corel Draw Vector Image file"},
      {15, "CPT", "Corel Photo Paint Image file"},
      {16, "CRW", "Canon Raw graphics file"},
      {17, "CSL", "CSL file"},
      {18, "CUR", "Cursor file"},
      {19, "DBX", "Outlook Express Email file"},
      {20, "DLL", "DLL file"},
      {21, "DOC", "Microsoft Word Document"},
      {22, "DWG", "AutoCAD Drawing file"},
      {23, "DXF", "AutoCad DX File"},
      {24, "EMF", "Enhanced Metafile"},
      {25, "EPS", "Encapsulated Postscript file"},
      {26, "EXE", "EXE file"},
      {27, "FH11", "Freehand 10 file"},
      {28, "GIF", "GIF graphics file"},
      {29, "GZ", "GZIP compression file"},
      {30, "HLP", "Help file"},
      {31, "HTM", "HTML Documents file"},
      {32, "ICO", "Icon file"},
      {33, "JPG", "JPEG Graphics file"},
      {34, "LZH", "LZH compression file"},
      {35, "MAX", "3d Studio Max file"},
      {36, "MID", "Musical Instrument Digital Interface file"},
      {37, "MDB", "Access Database file"},
      {38, "MNY", "Microsoft Money file"},
      {39, "MOF", "MOF file"},
      {40, "MOV", "MOV Multimedia file"},
      {41, "MP3", "MP3 Music file"},
      {42, "MP4", "MP4 Multimedia file"},
      {43, "MPP", "Microsoft Project file"},
      {44, "OLE", "Compound file"},
      {45, "ONE", "Microsoft OneNote file"},
      {46, "PDF", "Adobe Portable Document"},
      {47, "PNG", "Portable Network Graphic file"},
      {48, "PPT", "Microsoft PowerPoint Presentation file"},
      {49, "PUB", "Microsoft Publisher Document"},
      {50, "PSD", "Adobe Photoshop file"},
      {51, "PSP", "Paint Shop Pro file"},
      {52, "PST", "Outlook Email file"},
      {53, "QPW", "QuattroPro 7 File"},
      {54, "RAR", "RAR compression file"},
      {55, "RIFF", "RIFF Multimedia file"},
      {56, "RTF", "Rich Text Document"},
      {57, "SHW", "Corel Presentation File"},
      {58, "SWF", "ShockWave Flash file"},
      {59, "TAR", "TAR archive file"},
      {60, "TIF", "Tagged Image File"},
      {61, "TTF", "True Type Font file"},
      {62, "VSD", "Microsoft Visio Drawing"},
      {63, "WAV", "WAVE Multimedia file"},
      {64, "WPD", "WordPerfect file"},
      {65, "WPG", "WordPerfect Documents and Graphics v8"},
      {66, "WMF", "WMF Multimedia file"},
      {67, "XLS", "Microsoft Excel XML Documents"},
      {68, "ZIP", "Zip compression file"},
      {69, "DOCX", "Microsoft DOCX file"},
      {70, "XLSX", "Microsoft XLSX file"},
      {71, "PPTX", "Microsoft PPTX file"},
      {72, "ACCDB", "Microsoft ACCDB file"},
      {73, "NEF", "Nikon NEF file"},
      {74, "MPG", ""},
  };
  for (const Entry& e : table) {
    SCOPED_TRACE(e.id);
    EXPECT_STREQ(GetFileTypeExtension(e.id), e.extension);
    EXPECT_STREQ(GetFileTypeDescription(e.id), e.description);
  }
  for (uint32_t id = 75; id < 1000; ++id) {
    EXPECT_STREQ(GetFileTypeExtension(id), "") << id;
    EXPECT_STREQ(GetFileTypeDescription(id), "") << id;
  }
  // User-defined ids stay empty until registered (only 1000 is, by another case).
  for (uint32_t id = 1001; id < kFileTypeTableSize; ++id) {
    EXPECT_STREQ(GetFileTypeExtension(id), "") << id;
    EXPECT_STREQ(GetFileTypeDescription(id), "") << id;
  }
  // Every extension of 1 to 73 maps back to its id, in any case; 0 and 74 do not.
  CFileTypeMap map;
  for (const Entry& e : table) {
    std::u16string key(e.extension, e.extension + std::strlen(e.extension));
    // ACCDB is expected to give 72 here despite its five letters: the four-character limit applies
    // to extensions taken from file names, not to a direct FindType call.
    const uint16_t want = e.id >= 1 && e.id <= 73 ? static_cast<uint16_t>(e.id) : 0;
    EXPECT_EQ(map.FindType(key.c_str(), static_cast<uint8_t>(key.size())), want) << e.extension;
    // Adding 32 turns ASCII 'J' (74) into 'j' (106), while digits stay, so "MP3" becomes "mp3".
    // This overwrites the key, so the lookup with the table's own spelling has to come first.
    for (char16_t& c : key) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    EXPECT_EQ(map.FindType(key.c_str(), static_cast<uint8_t>(key.size())), want) << e.extension;
  }
}

}  // namespace
