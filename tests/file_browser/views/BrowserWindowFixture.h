// The browser's windows over a fresh browser model: the container at a chosen size with the
// English pictures, attached to the normal list model, and taken down again in the order the
// list's loaders and the model's queue need.
#pragma once

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include "file_browser/FileListData.h"
#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/BrowserTestSupport.h"

namespace nvk::test::browser {

class BrowserWindowFixture : public BrowserFixture {
 protected:
  // Call from SetUp after BrowserFixture::SetUp.
  void CreateWindows(int width, int height) {
    const char* runtime = std::getenv("NVK_RUNTIME_DIR");
    ResetBrowserPictures();
    LoadBrowserPictures(std::string(runtime != nullptr ? runtime : ".") + "/Resource/Eng/");
    model->SetListModel(CFileListData::GetNormal());
    box = std::make_unique<CFileSelCtrlContainer>();
    box->resize(width, height);
    CFileSelCtrl::GetInstance()->SetContainer(box.get());
    ASSERT_TRUE(CFileSelCtrl::GetInstance()->Create());
  }
  // Call from TearDown before BrowserFixture::TearDown.
  void DestroyWindows() {
    CFileListData::ClearAllModels();
    model->DrainEvents();
    CFileSelCtrl::GetInstance()->SetContainer(nullptr);
    box.reset();
    CFileListData::GetNormal()->SetListWindow(nullptr);
    CFileListData::GetNormal()->SuspendLoading(false);
    model->DrainEvents();
    ResetBrowserPictures();
  }
  std::unique_ptr<CFileSelCtrlContainer> box;
};

}  // namespace nvk::test::browser
