// The browser's process-wide pictures: strips cut into images of one width, with their mask
// colour made transparent. Loaded once per process from the language folder in force then.
#pragma once

#include <QImage>
#include <QString>

#include <vector>

namespace FileSelCtrl {

// Transparent colour choices of a strip.
enum : int { kNoMask = -1, kTopLeftMask = -2 };

// A strip of images `width` pixels wide; empty when the file cannot be read or is narrower than
// one image. mask is a colour reference, kNoMask or kTopLeftMask.
std::vector<QImage> LoadPictureStrip(const QString& path, int width, int mask);

struct BrowserPictures {
  std::vector<QImage> checkStates;                 // image 1 unchecked, 2 partly, 3 checked
  std::vector<QImage> iconViewButton, reportButton, splitterButton, previewButton;
  std::vector<QImage> sortArrows;                  // 1 ascending, 2 descending
  std::vector<QImage> lostFile;
  std::vector<QImage> dateGroups16, dateGroups32, typeGroups16, typeGroups32;
  bool loaded = false;
};

BrowserPictures& GetBrowserPictures();
// Loads every picture from folder (ending with '/') unless done before; also the scroll-bar
// thumbs. Files that cannot be read leave their lists empty.
void LoadBrowserPictures(const std::string& folder);
// Forgets the pictures so that the next load reads the files again (tests).
void ResetBrowserPictures();

}  // namespace FileSelCtrl
