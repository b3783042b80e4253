// Code page 850, the OEM code page in which FAT short names and volume labels are stored.
#pragma once

#include <string>
#include <string_view>

namespace nvk::utf {

char32_t Cp850ToCodePoint(unsigned char b);
std::string Cp850ToUtf8(std::string_view oem);

// Writes the CP850 form of UTF-8 text into out (replacing its contents). Characters that the code
// page lacks, and malformed UTF-8, become `replacement`; returns false when that happened.
bool Utf8ToCp850(std::string_view text, std::string& out, char replacement = '_');

}  // namespace nvk::utf
