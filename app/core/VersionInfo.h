// The program's version and legal line, from the record the build generates (a Linux program
// file has no version block).
#pragma once

#include <string>

// -1 for a null path; -2 for any file but the running program; else 0 with both texts.
int ReadVersionStrings(const char* path, std::string& productVersion, std::string& legalText);

namespace nvk::app {
// The version the update check compares: major in the high word, minor in the low word.
unsigned ProgramVersionWord();
}  // namespace nvk::app
