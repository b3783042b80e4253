/*
 * Keeps one folder path in the configuration file and checks it again at each read, since the
 * folder may have gone since it was stored.
 */
#include "app/core/TargetFolderSetting.h"

#include <sys/stat.h>

#include "app/core/LanguageChoice.h"
#include "platform/Ini.h"

namespace nvk::app {

namespace {
constexpr const char* kSection = "register";
constexpr const char* kKey = "TargetFolder";
}  // namespace

std::string StoredTargetFolder() {
  const std::string folder = nvk::ini::GetString(kSection, kKey, "", GetLanguageConfigPath());
  // stat follows links, so a link to a folder passes and is returned as stored.
  struct stat st {};
  if (folder.empty() || folder.front() != '/' || ::stat(folder.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return {};
  return folder;
}

void StoreTargetFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return;
  nvk::ini::WriteString(kSection, kKey, folder, GetLanguageConfigPath());
}

}  // namespace nvk::app
