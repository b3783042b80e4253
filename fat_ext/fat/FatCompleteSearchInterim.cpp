// Stands in until the scanner that owns this factory defines it: the factory answers null,
// which the controllers treat as "could not be created". Delete this file when defining it.
#include "model/scan/SearcherFactories.h"

ICompleteFileSystemSearchController* CreateFatCompleteSearch() { return nullptr; }
