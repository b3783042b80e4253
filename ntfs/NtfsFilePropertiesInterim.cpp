// Stands in until the NTFS properties kind lands: both factories answer null, so NTFS folders
// get no properties for now. Delete this file when defining them.
#include "model/FileProperties.h"

IFileProperties* CreateNTFSFileProperties() { return nullptr; }
IFileProperties* CreateNTFSFolderProperties(const char*) { return nullptr; }
