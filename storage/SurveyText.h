// The survey's two user-visible words come from the interface's text resources, which sit above
// this layer: the toolkit lends its text lookup at start-up.
#pragma once

#include <string>

namespace nvk::storage {

// The text of a resource key, or "" when the key has none.
using SurveyTextFn = std::string (*)(const char* key);
void RegisterSurveyText(SurveyTextFn lookup);
// The registered text; without a toolkit, or for a key it has no text for, a plain English word
// ("LostDesc" -> "Lost Partition", "FreeOf" -> "free of", any other key itself).
std::string SurveyText(const char* key);

}  // namespace nvk::storage
