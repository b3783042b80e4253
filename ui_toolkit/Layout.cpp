// The layout document: "Resource.xml" beside the program, parsed once per run.
#include <tinyxml.h>

#include <memory>
#include <mutex>

#include "platform/ProgramDir.h"
#include "ui_toolkit/UiResManager.h"

namespace {

std::mutex g_layoutLock;
std::unique_ptr<TiXmlDocument> g_layout;  // set once loaded; never replaced afterwards

// Both strings must end together, so "Res" does not match "Resource".
bool SameNameIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

}  // namespace

TiXmlElement* GetLayoutSection(const char* name) {
  // The lock is held while parsing too, so threads that arrive together cannot load the file
  // twice.
  std::lock_guard<std::mutex> guard(g_layoutLock);
  if (!g_layout) {
    // The document is built in a local and moved to g_layout only after the root check, so a
    // failed attempt leaves nothing half loaded behind.
    auto doc = std::make_unique<TiXmlDocument>();
    const std::string path = GetModuleDir() + "Resource.xml";
    if (!doc->LoadFile(path.c_str(), TIXML_ENCODING_UTF8)) return nullptr;
    TiXmlElement* root = doc->RootElement();
    if (root == nullptr || !SameNameIgnoringAsciiCase(root->Value(), "Resource")) return nullptr;
    g_layout = std::move(doc);
  }
  if (g_layout->Error() || g_layout->RootElement() == nullptr || name == nullptr) return nullptr;
  // The element belongs to g_layout; callers must not delete it, and ResetLayoutDocument
  // invalidates it.
  return g_layout->RootElement()->FirstChildElement(name);
}

void ResetLayoutDocument() {
  std::lock_guard<std::mutex> guard(g_layoutLock);
  g_layout.reset();
}
