// The picture-extension test of the right pane, over the Graphics list of FileType.xml.
#pragma once

#include <string>
#include <vector>

namespace FileSelCtrl {

// The Graphics entries of a FileType.xml, as written (empty when the file cannot be read).
std::vector<std::string> LoadGraphicsList(const std::string& xmlPath);
// The list the program uses: the resource folder's FileType.xml, read once, unless set.
const std::vector<std::string>& GetGraphicsList();
void SetGraphicsList(std::vector<std::string> list);

// No dot: false. Otherwise the text after the last dot, cut at its first tab and lower-cased
// (ASCII), must equal an entry exactly.
bool IsGraphicsFile(const std::string& name, const std::vector<std::string>& list);
bool IsGraphicsFile(const std::string& name);

}  // namespace FileSelCtrl
