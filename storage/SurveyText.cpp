/*
 * Keeps the lent lookup in one atomic pointer, loaded once per call so that the function tested is
 * the one called; a null key gives an empty text.
 */
#include "storage/SurveyText.h"

#include <atomic>
#include <cstring>

namespace nvk::storage {
namespace {
std::atomic<SurveyTextFn> g_surveyText{nullptr};
}

void RegisterSurveyText(SurveyTextFn lookup) { g_surveyText.store(lookup); }

std::string SurveyText(const char* key) {
  if (!key) return {};
  if (SurveyTextFn fn = g_surveyText.load()) {
    std::string text = fn(key);
    if (!text.empty()) return text;
  }
  if (std::strcmp(key, "LostDesc") == 0) return "Lost Partition";
  if (std::strcmp(key, "FreeOf") == 0) return "free of";
  return key;
}

}  // namespace nvk::storage
