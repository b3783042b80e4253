// The language index of the program's settings, as the application reads it. The toolkit lies
// below the application: the application lends its reader through SetConfigLanguageSource
// before main runs.
#pragma once

namespace UiCtrl {

using ConfigLanguageSource = int (*)();
// Null forgets the source.
void SetConfigLanguageSource(ConfigLanguageSource source);
// The source's answer, or 0 (English) without a source.
int ConfigLanguageIndex();

}  // namespace UiCtrl
