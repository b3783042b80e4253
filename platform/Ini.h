// Settings files (INI) with the Windows matching rules: section and key compared without ASCII
// case, blanks around names and values ignored, a value in matching quotes loses them, the first
// match wins, and a missing file, section or key gives the default.
//
// Narrow files hold UTF-8 (a UTF-8 BOM is skipped). Files stored as UTF-16LE (the language files)
// are recognised with or without a BOM and read through the same rules; their texts come back as
// UTF-8 from the narrow functions and as UTF-16 from the wide ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Copies the value (or the default without its trailing blanks) into buffer, cut to size - 1 and
// terminated; returns the number of bytes copied. The cut never splits a character. With a null
// key (or a null section) the buffer receives the key names of the section (or the section
// names), each followed by a zero, plus a closing zero; a list that does not fit is cut to
// size - 2 and closed with two zeros.
uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                                  char* buffer, uint32_t size, const char* path);
// Integers as Windows reads them: blanks, an optional sign, then decimal digits or 0x and hex
// digits, up to the first other character ("55zz" gives 55, "abc" gives 0).
int32_t GetPrivateProfileIntA(const char* section, const char* key, int32_t defaultValue,
                              const char* path);
// Creates the file, section and key as needed, replaces a value in place and keeps every other
// line byte for byte. The file is replaced whole (temporary file in the same folder, rename).
// A null value removes the key, a null key the whole section. New text is written in the file's
// own encoding and line ends; a write that would leave the file as it is does not touch it. Text
// that could not be read back as written (a line break in any part, '=' in the key, a key
// starting with ';' or '[') is refused with false.
bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* path);

// Wide forms, for UTF-16 files such as the language files.
uint32_t GetPrivateProfileStringW(const char16_t* section, const char16_t* key,
                                  const char16_t* defaultValue, char16_t* buffer, uint32_t size,
                                  const char* path);
int32_t GetPrivateProfileIntW(const char16_t* section, const char16_t* key, int32_t defaultValue,
                              const char* path);

namespace nvk::ini {

// Convenience forms over std::string.
std::string GetString(const std::string& section, const std::string& key,
                      const std::string& defaultValue, const std::string& path);
std::u16string GetStringW(const std::u16string& section, const std::u16string& key,
                          const std::u16string& defaultValue, const std::string& path);
int32_t GetInt(const std::string& section, const std::string& key, int32_t defaultValue,
               const std::string& path);
bool WriteString(const std::string& section, const std::string& key, const std::string& value,
                 const std::string& path);

// Files are parsed once and kept while their identity, size and modification time stay the same
// (our own writes refresh the kept copy). Dropping them makes the next look-up parse again.
void ClearCache();

}  // namespace nvk::ini
