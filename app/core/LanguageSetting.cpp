/*
 * Answers the language index from the settings file CScanOptions names, keeping no copy here.
 */
#include "app/core/LanguageSetting.h"

#include "model/scan/ScanOptions.h"
#include "platform/Ini.h"

int GetConfigLanguage() {
  return GetPrivateProfileIntA("register", "Language", 0, CScanOptions::GetConfigPath().c_str());
}
