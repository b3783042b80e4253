/*
 * Reads string values from an INI file used as a registry, whose path is guarded by a mutex. A
 * read first confirms that the key's section exists, then asks for the value with a marker as its
 * default. The path is copied out through RegistryPath, which must not be called with the mutex
 * held, as it is not recursive.
 */
#include "platform/Registry.h"

#include <cstring>
#include <strings.h>
#include <mutex>
#include <vector>

#include "platform/Ini.h"

namespace nvk::platform {

namespace {
std::mutex g_registryLock;
std::string g_registryOverride;
}  // namespace

std::string RegistryPath() {
  std::lock_guard<std::mutex> guard(g_registryLock);
  return g_registryOverride.empty() ? std::string("/etc/norvikware/registry.ini") : g_registryOverride;
}

void SetRegistryPathOverride(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  g_registryOverride = path;
}

bool RegistryKeyExists(const std::string& key) {
  const std::string path = RegistryPath();
  std::vector<char> names(64 * 1024);
  const uint32_t n = GetPrivateProfileStringA(nullptr, nullptr, "", names.data(),
                                              static_cast<uint32_t>(names.size()), path.c_str());
  // The names follow one another, each ended by a null: for "A" and "BC" the index goes 0, 2, 5.
  for (uint32_t i = 0; i < n;) {
    const char* name = names.data() + i;
    const size_t len = strnlen(name, n - i);
    if (len == 0) break;
    if (strcasecmp(name, key.c_str()) == 0) return true;
    i += static_cast<uint32_t>(len) + 1;
  }
  return false;
}

std::optional<std::string> ReadRegistryString(const std::string& key, const std::string& value,
                                              std::size_t maxBytes) {
  if (!RegistryKeyExists(key)) return std::nullopt;
  const std::string path = RegistryPath();
  // A marker no real value holds tells "missing" from "empty".
  static const char kMissing[] = "\x01<missing>\x01";
  // The buffer exceeds the limit so that an overlong value is recognised: with maxBytes 260, a
  // value of 259 bytes passes and one of 260 does not.
  std::vector<char> buffer(maxBytes + 2);
  GetPrivateProfileStringA(key.c_str(), value.c_str(), kMissing, buffer.data(),
                           static_cast<uint32_t>(buffer.size()), path.c_str());
  std::string text(buffer.data());
  if (text == kMissing) return std::nullopt;
  // The value and its terminator must fit the reader's buffer of maxBytes.
  if (text.size() + 1 > maxBytes) return std::nullopt;
  return text;
}

}  // namespace nvk::platform
