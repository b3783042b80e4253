/*
 * Translates between numeric file-type ids and extensions in both directions. Going from id to
 * text reads a fixed table for ids 0 to 74 and a table of writable slots for ids 1000 to 1999.
 * Going from text to id uses one map, built from the fixed table on first use and shared by the
 * whole process. A file name passes through extension extraction, case folding and that map, and
 * the cluster record is filled from the id that comes out. Id 0 doubles as the answer for "no
 * type", so the map leaves it out.
 */
#include "model/filter/FileTypes.h"

#include <cstring>
#include <map>
#include <string>
#include <type_traits>

namespace {

// Both texts live inside the entry. ACCDB, the longest extension, takes five characters and leaves
// the sixth for the terminator; a longer literal would not compile.
struct FileTypeEntry {
  char extension[6];
  char description[80];
};

// An entry's position is its type id: Raw is 0, 3DS is 1, NEF is 73 and MPG is 74. Inserting or
// moving an entry renumbers those behind it.
constexpr FileTypeEntry kBuiltinTypes[] = {
    {"Raw", "Raw"},
    {"3DS", "3DS file"},
    {"3GP", "3GP Multimedia file"},
    {"ADP", "Access Project file"},
    {"ANI", "ANI file"},
    {"AI", "Adobe Illustrator file"},
    {"ASF", "Audio Streaming Format file"},
    {"AU", "AU file"},
    {"AVI", "Audio Video Interleave file"},
    {"BMP", "Bitmap file"},
    {"CAB", "Cabinet file"},
    {"CDR", "COREL Darw file"},
    {"CHM", "CHM file"},
    {"CLK", "Corel Draw Corel RAVE Image file"},
    {"CMX", "Corel Draw Vector Image file"},
    {"CPT", "Corel Photo Paint Image file"},
    {"CRW", "Canon Raw graphics file"},
    {"CSL", "CSL file"},
    {"CUR", "Cursor file"},
    {"DBX", "Outlook Express Email file"},
    {"DLL", "DLL file"},
    {"DOC", "Microsoft Word Document"},
    {"DWG", "AutoCAD Drawing file"},
    {"DXF", "AutoCad DX File"},
    {"EMF", "Enhanced Metafile"},
    {"EPS", "Encapsulated Postscript file"},
    {"EXE", "EXE file"},
    {"FH11", "Freehand 10 file"},
    {"GIF", "GIF graphics file"},
    {"GZ", "GZIP compression file"},
    {"HLP", "Help file"},
    {"HTM", "HTML Documents file"},
    {"ICO", "Icon file"},
    {"JPG", "JPEG Graphics file"},
    {"LZH", "LZH compression file"},
    {"MAX", "3d Studio Max file"},
    {"MID", "Musical Instrument Digital Interface file"},
    {"MDB", "Access Database file"},
    {"MNY", "Microsoft Money file"},
    {"MOF", "MOF file"},
    {"MOV", "MOV Multimedia file"},
    {"MP3", "MP3 Music file"},
    {"MP4", "MP4 Multimedia file"},
    {"MPP", "Microsoft Project file"},
    {"OLE", "Compound file"},
    {"ONE", "Microsoft OneNote file"},
    {"PDF", "Adobe Portable Document"},
    {"PNG", "Portable Network Graphic file"},
    {"PPT", "Microsoft PowerPoint Presentation file"},
    {"PUB", "Microsoft Publisher Document"},
    {"PSD", "Adobe Photoshop file"},
    {"PSP", "Paint Shop Pro file"},
    {"PST", "Outlook Email file"},
    {"QPW", "QuattroPro 7 File"},
    {"RAR", "RAR compression file"},
    {"RIFF", "RIFF Multimedia file"},
    {"RTF", "Rich Text Document"},
    {"SHW", "Corel Presentation File"},
    {"SWF", "ShockWave Flash file"},
    {"TAR", "TAR archive file"},
    {"TIF", "Tagged Image File"},
    {"TTF", "True Type Font file"},
    {"VSD", "Microsoft Visio Drawing"},
    {"WAV", "WAVE Multimedia file"},
    {"WPD", "WordPerfect file"},
    {"WPG", "WordPerfect Documents and Graphics v8"},
    {"WMF", "WMF Multimedia file"},
    {"XLS", "Microsoft Excel XML Documents"},
    {"ZIP", "Zip compression file"},
    {"DOCX", "Microsoft DOCX file"},
    {"XLSX", "Microsoft XLSX file"},
    {"PPTX", "Microsoft PPTX file"},
    {"ACCDB", "Microsoft ACCDB file"},
    {"NEF", "Nikon NEF file"},
    {"MPG", ""},
};
// The lookups below test ids against a literal 75, so a table of another size needs those tests
// changed with it.
static_assert(sizeof(kBuiltinTypes) / sizeof(kBuiltinTypes[0]) == 75);

// Extensions of user-defined types, ids 1000 to 1999; they only ever go from empty to filled.
char g_userExtensions[kFileTypeTableSize - kFirstUserFileType][kUserExtensionChars + 1];

// Folds only ASCII a to z, 32 below in code: 'j' (106) becomes 'J' (74). Accented letters pass
// unchanged and so still compare by case.
char16_t FoldCase(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Stops at length or at the first zero unit, whichever comes first, so the text needs no
// terminator as long as length is right.
std::u16string FoldedKey(const char16_t* text, size_t length) {
  std::u16string key;
  for (size_t i = 0; i < length && text[i] != 0; ++i) key.push_back(FoldCase(text[i]));
  return key;
}

// The lambda runs once, on the first call; the language makes other threads wait until the static
// map is complete. After that the map is only read.
const std::map<std::u16string, uint16_t>& ExtensionMap() {
  static const std::map<std::u16string, uint16_t> map = [] {
    std::map<std::u16string, uint16_t> built;
    // Starts at 1 because 0 means "not found", and ends at 73, so MPG (74) has a table entry but
    // cannot be found by its extension.
    for (uint16_t id = 1; id <= kLastCarvedBuiltinType; ++id) {
      const char* ext = kBuiltinTypes[id].extension;
      std::u16string wide;
      for (size_t i = 0; i < 5 && ext[i] != 0; ++i) wide.push_back(static_cast<unsigned char>(ext[i]));
      built.emplace(FoldedKey(wide.data(), wide.size()), id);  // the first id keeps a key
    }
    return built;
  }();
  return map;
}

template <typename Char>
BOOL ExtractExtension(const Char* name, uint8_t length, char16_t* out, uint8_t* outLength) {
  if (name == nullptr || out == nullptr || outLength == nullptr || length < 3) return 0;
  int dot = -1;
  // Searching from the end picks the last dot: "a.tar.gz" yields "gz", not "tar.gz".
  for (int i = length - 1; i >= 0; --i) {
    if (name[i] == '.') {
      dot = i;
      break;
    }
  }
  // Covers both no dot at all (-1) and a name whose only dot comes first (0), such as ".txt".
  if (dot <= 0) return 0;
  const int after = length - 1 - dot;
  // Keeps the copy within the four units callers provide. For "a.jpeg" the length is 6 and the dot
  // is at 1, so 4 characters follow and pass; "a.accdb" has 5 and is refused.
  if (after >= 5) return 0;
  for (int i = 0; i < after; ++i) {
    // Going through the unsigned type keeps a narrow byte such as 0xE9 at 0x00E9; a signed char
    // would be extended to 0xFFE9.
    out[i] = static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(name[dot + 1 + i]));
  }
  *outLength = static_cast<uint8_t>(after);
  return 1;
}

}  // namespace

// Never returns null: ids 75 to 999 and from 2000 up get an empty literal, and a user slot not yet
// registered is zero-filled static storage. The pointer is to static memory and must not be freed.
const char* GetFileTypeExtension(uint32_t typeId) {
  if (typeId < 75) return kBuiltinTypes[typeId].extension;
  if (typeId >= kFirstUserFileType && typeId < kFileTypeTableSize) {
    return g_userExtensions[typeId - kFirstUserFileType];
  }
  return "";
}

const char* GetFileTypeDescription(uint32_t typeId) {
  return typeId < 75 ? kBuiltinTypes[typeId].description : "";
}

bool RegisterUserFileType(uint32_t typeId, const char* extension) {
  if (extension == nullptr || typeId < kFirstUserFileType || typeId >= kFileTypeTableSize) return false;
  char* slot = g_userExtensions[typeId - kFirstUserFileType];
  // Looks at no more than 16 characters, so the terminator fits in the slot's 17th place; a
  // 20-character extension keeps its first 16.
  const size_t length = strnlen(extension, kUserExtensionChars);
  std::memcpy(slot, extension, length);
  slot[length] = '\0';
  return true;
}

// Builds the shared map ahead of the first lookup. The object itself holds nothing, so temporary
// instances cost little.
CFileTypeMap::CFileTypeMap() { ExtensionMap(); }

// An empty extension, as extracted from "name.", gives an empty key; no built-in entry has one, so
// the result is 0.
uint16_t CFileTypeMap::FindType(const char16_t* extension, uint8_t length) const {
  if (extension == nullptr) return 0;
  const auto& map = ExtensionMap();
  const auto it = map.find(FoldedKey(extension, length));
  return it == map.end() ? 0 : it->second;
}

uint16_t CFileTypeMap::FindTypeA(const char* name, uint8_t length) const {
  char16_t extension[4] = {};
  uint8_t extensionLength = 0;
  if (!ExtractExtensionA(name, length, extension, &extensionLength)) return 0;
  return FindType(extension, extensionLength);
}

uint16_t CFileTypeMap::FindTypeW(const char16_t* name, uint8_t length) const {
  char16_t extension[4] = {};
  uint8_t extensionLength = 0;
  if (!ExtractExtensionW(name, length, extension, &extensionLength)) return 0;
  return FindType(extension, extensionLength);
}

BOOL ExtractExtensionA(const char* name, uint8_t length, char16_t* out, uint8_t* outLength) {
  return ExtractExtension(name, length, out, outLength);
}

BOOL ExtractExtensionW(const char16_t* name, uint8_t length, char16_t* out, uint8_t* outLength) {
  return ExtractExtension(name, length, out, outLength);
}

// Looks the type up first and writes the fields only after every check has passed, so a refused
// name leaves the earlier values in place.
BOOL CFileTypeClusterInfo::SetA(const char* name, uint8_t length, int64_t clusterValue,
                                int64_t sectorValue) {
  const uint16_t type = CFileTypeMap().FindTypeA(name, length);
  if (type == 0 || clusterValue < 0 || sectorValue < 0) return 0;
  typeId = type;
  cluster = clusterValue;
  sector = sectorValue;
  return 1;
}

BOOL CFileTypeClusterInfo::SetW(const char16_t* name, uint8_t length, int64_t clusterValue,
                                int64_t sectorValue) {
  const uint16_t type = CFileTypeMap().FindTypeW(name, length);
  if (type == 0 || clusterValue < 0 || sectorValue < 0) return 0;
  typeId = type;
  cluster = clusterValue;
  sector = sectorValue;
  return 1;
}
