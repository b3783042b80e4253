// The survey's words come from the current language file.
#include "storage/SurveyText.h"
#include "ui_toolkit/UiResManager.h"

namespace {

std::string LookUpSurveyText(const char* key) { return CUiResManager::Instance().GetString(key); }

const bool g_surveyTextRegistered = [] {
  nvk::storage::RegisterSurveyText(&LookUpSurveyText);
  return true;
}();

}  // namespace
