// The registry stand-in: an INI-shaped file, read-only to the program. A key is a section named
// by the key's full path ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), a value a line in it. A missing
// file, section or value reads as "no value", as on a machine where the key is absent.
#pragma once

#include <optional>
#include <string>

namespace nvk::platform {

// The installer's key of the language choice, and its value name.
inline constexpr const char* kLanguageRegistryKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvikware\\DataRecovery\\Language";
inline constexpr const char* kLanguageRegistryValue = "Language";

// /etc/norvikware/registry.ini unless overridden (tests give their own file; empty restores).
std::string RegistryPath();
void SetRegistryPathOverride(const std::string& path);

// Whether the key exists (its section is in the file).
bool RegistryKeyExists(const std::string& key);
// A string value of at most maxBytes bytes (260, as the installer's values are read); a longer
// value does not fit the reader's buffer and reads as missing.
std::optional<std::string> ReadRegistryString(const std::string& key, const std::string& value,
                                              std::size_t maxBytes = 260);

}  // namespace nvk::platform
