// The model's dump (label|count|check per node, indented) after a deleted-file scan of a FAT kit
// image equals the listing computed from the image's manifest and the delivered FileType.xml;
// saved, reset, loaded and walked in again, the type and date trees dump the same and the
// folder tree the same below its partition node.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <list>
#include <set>
#include <sstream>

#include "model/nodes/FileNodeTreeIO.h"
#include "model/store/RSData.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/model/MemoryRSData.h"

namespace nvk::test::browser {
namespace {

KitImage DumpFat() {
  Content c;
  c.Dir("/Alpha").Dir("/Alpha/Inner").Dir("/Beta").Dir("/Gamma Empty");
  const char* folders[] = {"/Alpha", "/Alpha/Inner", "/Beta", ""};
  const char* exts[] = {"jpg", "TXT", "mp3", "avi", "zzq", "", "png", "eml"};
  std::vector<std::string> doomed;
  int i = 0;
  for (const char* folder : folders) {
    for (int k = 0; k < 10; ++k, ++i) {
      const std::string ext = exts[i % 8];
      const std::string name = std::string(folder) + "/Dumped File " + std::to_string(i) + (ext.empty() ? "" : "." + ext);
      c.File(name, std::string(static_cast<size_t>(400 + 29 * i), 'd'));
      // Mostly within the last ten years, some before: "Other".
      c.Time(name, 1262304000 + static_cast<int64_t>(i) * 13000000);
      if (k % 3 != 1) doomed.push_back(name);
    }
  }
  for (const std::string& name : doomed) c.Delete(name);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 32 * kMiB;
  return MakeFat(options, c);
}

class DumpBuild : public IDIRBuildCallback {
 public:
  void SetTotal(int32_t) override {}
  int32_t Step() override { return 1; }
  int32_t SetPos(int32_t) override { return 0; }
  int32_t Finish() override { return 1; }
  int32_t QueryCancel() override { return 0; }
};

std::string Line(int depth, const std::string& label, int count) {
  return std::string(static_cast<size_t>(depth) * 2, ' ') + label + "|" + std::to_string(count) + "|1\n";
}

// The dump the manifest's deleted files give, with "now" in June 2026 (UTC).
std::string ExpectedDump(const KitImage& image, const std::string& rootTitle) {
  // Categories and their extensions, in the type file's order.
  TiXmlDocument types;
  EXPECT_TRUE(types.LoadFile(TypeXml().c_str()));
  const char* const kCategories[5] = {"Graphics", "Audio", "Document", "Video", "Email"};
  const GroupLabels labels;
  std::vector<std::pair<std::string, std::vector<std::string>>> categories;
  for (int k = 0; k < 5; ++k) {
    std::vector<std::string> exts;
    for (const TiXmlElement* e = types.RootElement()->FirstChildElement(kCategories[k])->FirstChildElement(); e != nullptr;
         e = e->NextSiblingElement()) {
      exts.push_back(e->GetText());
    }
    categories.push_back({labels.types[k + 1], exts});
  }
  std::vector<const ManifestEntry*> files;
  for (const ManifestEntry* e : image.manifest.Deleted()) {
    if (!e->directory) files.push_back(e);
  }
  auto extOf = [](const ManifestEntry* e) {
    std::string n = e->Name();
    const size_t dot = n.rfind('.');
    if (dot == std::string::npos) return std::string();
    std::string x = n.substr(dot + 1);
    for (char& ch : x) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return x;
  };
  std::string out = Line(0, labels.types[0], static_cast<int>(files.size()));
  int others = 0;
  std::vector<std::string> categoryLines;
  std::set<const ManifestEntry*> typed;
  for (const auto& [label, exts] : categories) {
    std::string lines;
    int total = 0;
    for (const std::string& x : exts) {
      int n = 0;
      for (const ManifestEntry* e : files) {
        if (extOf(e) == x) {
          ++n;
          typed.insert(e);
        }
      }
      if (n > 0) lines += Line(2, x, n);
      total += n;
    }
    if (total > 0) out += Line(1, label, total) + lines;
  }
  others = static_cast<int>(files.size() - typed.size());
  if (others > 0) out += Line(1, labels.types[6], others);
  // Dates: ten years by month down from 2026, then "Other".
  out += Line(0, labels.dateRoot, static_cast<int>(files.size()));
  int older = 0;
  std::map<int, std::map<int, int>> byYear;
  for (const ManifestEntry* e : files) {
    const auto c = nvk::time::FileTimeToCalendar(nvk::time::UnixToFileTime(e->mtime));
    if (c.year > 2016) ++byYear[c.year][c.month];
    else ++older;
  }
  for (auto y = byYear.rbegin(); y != byYear.rend(); ++y) {
    int total = 0;
    for (const auto& [m, n] : y->second) total += n;
    out += Line(1, std::to_string(y->first), total);
    for (const auto& [m, n] : y->second) out += Line(2, labels.months[m - 1], n);
  }
  if (older > 0) out += Line(1, labels.dateOther, older);
  // Folders: the scan's flat root shows the volume's folders by name with their own files; a
  // folder is listed when a deleted file lies in or below it (empty folders are not found).
  std::map<std::string, int> direct;
  std::set<std::string> folders;
  for (const ManifestEntry* e : files) {
    ++direct[e->Parent()];
    for (std::string p = e->Parent(); p != "/"; p = p.substr(0, std::max<size_t>(1, p.rfind('/')))) folders.insert(p);
  }
  out += Line(0, rootTitle, direct["/"]);
  for (const std::string& f : folders) {
    const int depth = static_cast<int>(std::count(f.begin(), f.end(), '/'));
    out += Line(depth, f.substr(f.rfind('/') + 1), direct[f]);
  }
  return out;
}

// The dump's lines below its first line that starts with the prefix, one level less indented.
std::string BelowLine(const std::string& dump, const std::string& prefix) {
  std::istringstream in(dump);
  std::string out, line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line.rfind(prefix, 0) == 0;
      continue;
    }
    out += line.substr(2) + "\n";
  }
  return out;
}

class BrowserDump : public BrowserFixture {};

TEST_F(BrowserDump, DumpEqualsTheManifestListingAndSurvivesSaveAndLoad) {
  const KitImage image = DumpFat();
  CFileSelCtrl* ctrl = CFileSelCtrl::GetInstance();
  std::string scanned;
  MemoryRSData store;
  DumpBuild callback;
  {
    BrowserScan scan(image.path, kFsFAT16);
    ASSERT_TRUE(scan.Run());
    scanned = model->Dump();
    const std::string title = model->GetDirectoryRoot()->GetDisplayName();
    EXPECT_EQ(scanned, ExpectedDump(image, title));
    ASSERT_TRUE(ctrl->SaveScanResult(&store, &callback));
  }
  EXPECT_TRUE(model->GetDirectoryRoot()->GetChildList()->empty());
  ctrl->Reset();
  MemoryRSData reader = store.Reader();
  std::list<CFileNode*> roots;
  ASSERT_TRUE(ctrl->LoadScanResult(&reader, &callback, &roots));
  ASSERT_EQ(roots.size(), 1u);
  ctrl->AddRootEx(roots.front(), nullptr, nullptr, 1);
  const std::string loaded = model->Dump();
  const std::string title = model->GetDirectoryRoot()->GetDisplayName();
  // Types and dates alike; the folders alike below the partition node.
  EXPECT_EQ(loaded.substr(0, loaded.find(title + "|")), scanned.substr(0, scanned.find(title + "|")));
  const std::string scannedFolders = scanned.substr(scanned.find("\n", scanned.find(title + "|")) + 1);
  EXPECT_EQ(BelowLine(loaded, "  " + GetLostPartitionText() + "1("), scannedFolders);
  ctrl->RemoveRoot(roots.front());
  std::vector<CFileNode*> stack{roots.front()};
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    CFileNode::DeleteNode(n);
  }
}

}  // namespace
}  // namespace nvk::test::browser
