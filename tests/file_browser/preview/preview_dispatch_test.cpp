// The preview dispatch end to end, offscreen: deleted files of a FAT image made by mkfs.fat and
// mtools are found by the scan, recovered into the private temporary folder and routed by their
// content (picture, text, rich text, Word, Excel package, a damaged .doc). A recording host
// stands for the browser: it answers the messages, opens each dialog only to look at it,
// and keeps the order of the calls around the recovery. Nothing stays in the temporary folder,
// also after a recovery the device failed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_browser/GraphicsFiles.h"
#include "file_browser/preview/PreviewHost.h"
#include "file_browser/preview/RichTextDialog.h"
#include "file_browser/readers/RtfReader.h"
#include "model/nodes/DataRun.h"
#include "platform/DiskAccess.h"
#include "platform/Opener.h"
#include "platform/TempNames.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/ListTestSupport.h"
#include "tests/fixtures/DocumentSamples.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/storage/StorageTestUtil.h"

namespace nvk::test::browser {
namespace {

using nvk::file_browser::PreviewDialog;
using nvk::file_browser::PreviewOutcome;
using nvk::file_browser::PreviewRoute;
using nvk::file_browser::RichTextDialog;
using nvk::file_browser::ViewerResult;

std::string DispatchSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string DocSample(const std::string& name) {
  for (const auto& s : DocumentSamples()) {
    if (s.name == name) return s.bytes;
  }
  return {};
}

const char kDispatchRtf[] = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}\\f0 Preview caf\\'e9\\par done}\r\n";

KitImage PreviewFat() {
  Content c;
  c.Dir("/Docs");
  std::vector<std::string> files;
  auto add = [&](const std::string& name, const std::string& bytes) {
    c.File("/Docs/" + name, bytes);
    files.push_back("/Docs/" + name);
  };
  {
    TempDir dir;
    RunTool({"convert", "-size", "64x32", "gradient:red-blue", dir / "p.jpg"});
    add("Photo.jpg", DispatchSlurp(dir / "p.jpg"));
    RunTool({"python3", "-c",
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
             "z.writestr('[Content_Types].xml', '<Types/>')\n"
             "z.writestr('xl/workbook.xml', '<workbook/>')\n"
             "z.writestr('xl/sharedStrings.xml', '<sst><si><t>Total</t></si></sst>')\n"
             "z.writestr('xl/worksheets/sheet1.xml', '<worksheet><sheetData><row><c t=\"s\"><v>0</v></c></row></sheetData></worksheet>')\n"
             "z.close()\n",
             dir / "b.xlsx"});
    add("Budget.xlsx", DispatchSlurp(dir / "b.xlsx"));
  }
  std::string notes;
  for (int i = 0; i < 200; ++i) notes += "note line " + std::to_string(i) + "\n";
  add("Notes.txt", notes);
  add("Letter.rtf", kDispatchRtf);
  add("Letter.doc", DocSample("letter.doc"));
  add("Broken.doc", std::string(5000, 'D'));
  for (const std::string& f : files) c.Delete(f);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 32 * kMiB;
  return MakeFat(options, c);
}

// The browser around the dispatch, recorded.
class RecordingPreviewHost : public nvk::file_browser::PreviewHostBase {
 public:
  explicit RecordingPreviewHost(IStorageDevice* dev, RecoveryGraph* graph)
      : PreviewHostBase(nullptr), device(dev), driver(graph) {}
  IStorageDevice* GetCurrentDevice() override { return device; }
  RecoveryGraph* GetDriver() override { return driver; }
  bool PauseScan(bool pause) override {
    log.push_back(pause ? "pause" : "resume");
    return !pause || parks;
  }
  void HoldThumbnails(bool hold) override { log.push_back(hold ? "hold" : "release"); }
  void EnableMainWindow(bool enable) override { log.push_back(enable ? "enable" : "disable"); }
  void RaiseMainWindow() override { log.push_back("raise"); }
  void OpenFolder(FileSelCtrl::CBindingNode*) override { log.push_back("folder"); }
  void ShowMessage(const std::string& key, bool warning) override {
    log.push_back(std::string(warning ? "warn:" : "info:") + key);
  }
  ViewerResult OpenDocument(const std::string& path, const std::string& name, bool skipCheck) override {
    tempSeen = path;
    tempExisted = std::filesystem::exists(path);
    log.push_back(std::string("viewer:") + (skipCheck ? "skip" : "check"));
    return PreviewHostBase::OpenDocument(path, name, skipCheck);
  }
  void ShowPreviewDialog(CFileNode* node, const std::string& path, const std::string& name, int kind) override {
    tempSeen = path;
    tempExisted = std::filesystem::exists(path);
    PreviewHostBase::ShowPreviewDialog(node, path, name, kind);
  }
  void ShowRichText(const std::string& path, const std::string& title) override {
    tempSeen = path;
    tempExisted = std::filesystem::exists(path);
    PreviewHostBase::ShowRichText(path, title);
  }
  // Opens the dialog, records what it shows and closes it.
  void RunDialog(nvk::gui::Dialog* dialog) override {
    QTimer::singleShot(0, [this, dialog] {
      title = dialog->GetWidget()->windowTitle().toStdString();
      if (auto* preview = dynamic_cast<PreviewDialog*>(dialog)) {
        tabs = preview->TabTexts();
        log.push_back("dialog");
      } else if (auto* rich = dynamic_cast<RichTextDialog*>(dialog)) {
        richText = rich->View()->toPlainText().toStdString();
        log.push_back("richtext");
      }
      dialog->EndDialog(IDCANCEL);
    });
    dialog->DoModal();
  }

  IStorageDevice* device;
  RecoveryGraph* driver;
  bool parks = true;
  std::vector<std::string> log;
  std::vector<std::string> tabs;
  std::string title;
  std::string richText;
  std::string tempSeen;
  bool tempExisted = false;
};

class PreviewDispatchEndToEnd : public ListFixture {
 protected:
  void SetUp() override {
    ListFixture::SetUp();
    nvk::gui::EnsureApplication();
  }
  void TearDown() override {
    nvk::platform::SetXdgOpenPath("");
    nvk::file_browser::ViewerCopies::Instance().RemoveAll();
    ListFixture::TearDown();
  }
};

CFileNode* FileNamed(CDirectoryNode* folder, const std::string& name) {
  for (CFileNode* f : folder->GetPlacedFiles()) {
    if (NodeName(f) == name) return f;
  }
  return nullptr;
}

TEST_F(PreviewDispatchEndToEnd, FilesOfAFatImageAreRecoveredRoutedAndRemoved) {
  const KitImage image = PreviewFat();
  BrowserScan scan(image.path, kFsFAT16);
  ASSERT_TRUE(scan.Run());
  model->DrainEvents();
  CDirectoryNode* docs = FolderAt(model, "/Docs");
  ASSERT_NE(docs, nullptr);
  SetGraphicsList(LoadGraphicsList(TypeXml()));
  TempDir stubDir;
  const std::string stub = stubDir / "xdg-open";
  std::ofstream(stub) << "#!/bin/sh\necho \"$1\" >> '" << stubDir.path() << "/log'\nexit 0\n";
  ::chmod(stub.c_str(), 0755);
  nvk::platform::SetXdgOpenPath(stub);

  struct Row {
    std::string name;
    PreviewRoute route;
    int kind;
    std::vector<std::string> tabs;
    std::vector<std::string> shown;  // the calls between the recovery and the resume
  };
  const std::vector<Row> rows = {
      {"Photo.jpg", PreviewRoute::Dialog, 0, {"Image", "Hex"}, {"dialog"}},
      {"Notes.txt", PreviewRoute::Dialog, 1, {"Text", "Hex"}, {"dialog"}},
      {"Letter.rtf", PreviewRoute::RichText, 1, {}, {"richtext"}},
      {"Letter.doc", PreviewRoute::OfficeDocument, 1, {}, {"viewer:check"}},
      {"Budget.xlsx", PreviewRoute::OfficePackage, 1, {}, {"viewer:skip"}},
      {"Broken.doc", PreviewRoute::NotOfficeWarning, 1, {"Text", "Hex"}, {"warn:NotSupportOffice", "dialog"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CFileNode* node = FileNamed(docs, r.name);
    ASSERT_NE(node, nullptr);
    RecordingPreviewHost host(&scan.device, &scan.graph);
    // A timer due at once fires while the recovery runs: the wait serves the window events.
    bool timerDuringRecovery = false;
    QTimer::singleShot(0, [&] {
      timerDuringRecovery = !host.log.empty() && host.log.back() == "pause";
    });
    const PreviewOutcome outcome = nvk::file_browser::PreviewNode(host, nullptr, node);
    EXPECT_TRUE(timerDuringRecovery);
    EXPECT_TRUE(outcome.recovered);
    ASSERT_TRUE(outcome.routed);
    EXPECT_EQ(outcome.decision.route, r.route);
    EXPECT_EQ(outcome.decision.kind, r.kind);
    EXPECT_EQ(host.tabs, r.tabs);
    std::vector<std::string> want = {"disable", "hold", "pause", "release"};
    want.insert(want.end(), r.shown.begin(), r.shown.end());
    want.insert(want.end(), {"resume", "raise", "enable"});
    EXPECT_EQ(host.log, want);
    // The copy existed while it was shown and is gone now.
    EXPECT_TRUE(host.tempExisted);
    EXPECT_FALSE(host.tempSeen.empty());
    EXPECT_FALSE(std::filesystem::exists(host.tempSeen));
    if (r.route == PreviewRoute::Dialog || r.route == PreviewRoute::NotOfficeWarning) {
      EXPECT_EQ(host.title, r.name + "- File Preview");
    }
    if (r.route == PreviewRoute::RichText) {
      EXPECT_EQ(host.title, r.name);
      EXPECT_EQ(host.richText, "Preview caf\xC3\xA9\ndone");
    }
    if (r.route == PreviewRoute::OfficeDocument || r.route == PreviewRoute::OfficePackage) {
      EXPECT_EQ(outcome.viewer, ViewerResult::Opened);
    }
  }
  // The viewer got private copies named after the files, with the content's extensions.
  const std::string viewerLog = DispatchSlurp(stubDir / "log");
  EXPECT_NE(viewerLog.find("/Letter.doc\n"), std::string::npos) << viewerLog;
  EXPECT_NE(viewerLog.find("/Budget.xlsx\n"), std::string::npos) << viewerLog;

  // A device that answers no read: the writer fills the unreadable bytes with zeros and calls
  // the copy partial, which is still shown; nothing stays behind.
  std::string error;
  auto reader = std::make_unique<FaultyReader>(nvk::platform::CFileDiskReader::OpenPath(image.path, &error), 512);
  reader->NotReadyFor(-1);
  CDiskDevice dead(std::move(reader), image.size, 512);
  RecordingPreviewHost unreadable(&dead, &scan.graph);
  nvk::file_browser::PreviewNode(unreadable, nullptr, FileNamed(docs, "Notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(unreadable.tempSeen));
  // A file the writer cannot recover (no data runs behind its size): the message, and the
  // temporary name is removed on this path too.
  HandPartition hand;
  CFileNode* lost = hand.File("/Lost/gone.txt", 4096);
  RecordingPreviewHost failing(&scan.device, &scan.graph);
  const PreviewOutcome failed = nvk::file_browser::PreviewNode(failing, nullptr, lost);
  EXPECT_FALSE(failed.recovered);
  EXPECT_EQ(failing.log, (std::vector<std::string>{"disable", "hold", "pause", "release", "info:CanNotPreview",
                                                   "resume", "raise", "enable"}));
  const std::string folder = CTempPathNameSignle::GetInstance()->GetFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // A scan whose worker cannot be parked: nothing is recovered, the scan goes on.
  RecordingPreviewHost busy(&scan.device, &scan.graph);
  busy.parks = false;
  const PreviewOutcome refused = nvk::file_browser::PreviewNode(busy, nullptr, FileNamed(docs, "Notes.txt"));
  EXPECT_FALSE(refused.recovered);
  EXPECT_EQ(busy.log, (std::vector<std::string>{"disable", "hold", "pause", "release", "info:CanNotPreview", "resume",
                                                "raise", "enable"}));
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // No device: the message, and no raise.
  RecordingPreviewHost none(nullptr, &scan.graph);
  nvk::file_browser::PreviewNode(none, nullptr, FileNamed(docs, "Notes.txt"));
  EXPECT_EQ(none.log, (std::vector<std::string>{"disable", "info:CanNotPreview", "enable"}));
  // No file: the message.
  RecordingPreviewHost nothing(&scan.device, &scan.graph);
  nvk::file_browser::PreviewNode(nothing, nullptr, nullptr);
  EXPECT_EQ(nothing.log, (std::vector<std::string>{"disable", "info:CanNotPreview", "raise", "enable"}));
  // A folder row opens the folder.
  RecordingPreviewHost folderHost(&scan.device, &scan.graph);
  nvk::file_browser::PreviewNode(folderHost, docs, nullptr);
  EXPECT_EQ(folderHost.log, (std::vector<std::string>{"disable", "folder", "raise", "enable"}));
}

}  // namespace
}  // namespace nvk::test::browser
