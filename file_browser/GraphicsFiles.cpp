/*
 * Decides whether a file name has a picture extension, using a list of extensions read from XML.
 * The shared list is loaded on the first request and kept behind a mutex, unless a caller has
 * already set one. Replaced lists are kept, so references handed out earlier remain valid after
 * the lock is released.
 */
#include "file_browser/GraphicsFiles.h"

#include <tinyxml.h>

#include <memory>
#include <mutex>

#include "file_browser/FileSelCtrl.h"

namespace FileSelCtrl {

namespace {
std::mutex g_graphicsLock;
std::shared_ptr<const std::vector<std::string>> g_graphics;
}  // namespace

std::vector<std::string> LoadGraphicsList(const std::string& xmlPath) {
  std::vector<std::string> out;
  TiXmlDocument doc;
  if (!doc.LoadFile(xmlPath.c_str())) return out;
  const TiXmlElement* root = doc.RootElement();
  const TiXmlElement* graphics = root != nullptr ? root->FirstChildElement("Graphics") : nullptr;
  if (graphics == nullptr) return out;
  for (const TiXmlElement* e = graphics->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
    if (e->GetText() != nullptr) out.emplace_back(e->GetText());
  }
  return out;
}

const std::vector<std::string>& GetGraphicsList() {
  std::lock_guard<std::mutex> g(g_graphicsLock);
  // A list set beforehand, even an empty one, makes the pointer non-null, so the file is then not
  // read.
  if (!g_graphics) {
    g_graphics = std::make_shared<const std::vector<std::string>>(LoadGraphicsList(GetResourceDir() + "FileType.xml"));
  }
  return *g_graphics;
}

void SetGraphicsList(std::vector<std::string> list) {
  std::lock_guard<std::mutex> g(g_graphicsLock);
  // The list handed out before stays alive: a reader may still hold it.
  static std::vector<std::shared_ptr<const std::vector<std::string>>> retired;
  if (g_graphics) retired.push_back(g_graphics);
  g_graphics = std::make_shared<const std::vector<std::string>>(std::move(list));
}

bool IsGraphicsFile(const std::string& name, const std::vector<std::string>& list) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  // For "a.JPG\t12" the text after the dot is "JPG\t12"; cutting at the tab leaves "JPG", which is
  // lower-cased to "jpg".
  const size_t tab = ext.find('\t');
  if (tab != std::string::npos) ext.resize(tab);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Entries are compared as written, so only lower-case ones can match.
  for (const std::string& entry : list) {
    if (entry == ext) return true;
  }
  return false;
}

bool IsGraphicsFile(const std::string& name) { return IsGraphicsFile(name, GetGraphicsList()); }

}  // namespace FileSelCtrl
