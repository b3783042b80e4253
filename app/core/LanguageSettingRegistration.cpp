// The toolkit's message box sizes its buttons by the configured language; the toolkit sits below
// the application and learns of the setting through this source, set before main runs.
#include "app/core/LanguageSetting.h"
#include "ui_toolkit/ConfigLanguage.h"

namespace {

const bool g_languageSourceSet = [] {
  UiCtrl::SetConfigLanguageSource(&GetConfigLanguage);
  return true;
}();

}  // namespace
