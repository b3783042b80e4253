// The user-interface language kept in "Config.dat" beside the program (section "register").
#pragma once

// The "Language" index, read from the file on every call (another instance, or the main menu,
// may have changed it): 0 English, 1 German, 2 French, 3 Spanish, 4 Japanese, 5 Brazilian
// Portuguese. 0 when the file or the key is missing.
int GetConfigLanguage();
