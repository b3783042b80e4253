// The resource manager's fonts and pictures: Qt values kept for the rest of the run.
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>

#include <vector>

#include "platform/ProgramDir.h"
#include "platform/gui/Dc.h"
#include "platform/gui/Gdi.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"

namespace {

// Pictures of the program's own are small; anything larger than this is a damaged file.
constexpr int64_t kMaxOwnPicturePixels = 4096LL * 4096;

void ReleaseAtQuitOnce() {
  static bool connected = false;
  if (connected || !QCoreApplication::instance()) return;
  connected = true;
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                   [] { CUiResManager::Instance().ReleaseUiObjects(); });
}

}  // namespace

HFONT CUiResManager::GetFont(int height, int weight, int underline) {
  ReleaseAtQuitOnce();
  const char* face = UiFontFace.load();
  if (face == nullptr) face = kFaceArial;
  const uint64_t key = MakeFontKey(height, weight, underline);
  auto slot = std::make_pair(std::string(face), key);
  auto it = m_fonts.find(slot);
  if (it != m_fonts.end()) return it->second;
  // Fonts are re-created from the key's fields, as the language switch did: the low 12 bits.
  HFONT font = CreateFontA(height & 0xFFF, weight & 0xFFF, (underline & 1) != 0, face);
  m_fonts.emplace(std::move(slot), font);
  return font;
}

IPicture* CUiResManager::LoadPicture(int id, int type) { return LoadPictureByKey(id, std::to_string(type)); }

IPicture* CUiResManager::LoadPicture(int id, const char* namedType) {
  if (namedType == nullptr) return nullptr;
  return LoadPictureByKey(id, namedType);
}

IPicture* CUiResManager::LoadPictureByKey(int id, const std::string& typeText) {
  ReleaseAtQuitOnce();
  const std::string key = typeText + ":" + std::to_string(id);
  auto it = m_pictures.find(key);
  if (it != m_pictures.end()) return it->second;
  const std::string folder = (m_resourceFolder.empty() ? GetModuleDir() : m_resourceFolder) + "Pictures/" + typeText + "/";
  // A bitmap may be kept as PNG or BMP; a JPEG resource is a JPEG file.
  // A bitmap may be kept as PNG or BMP; a JPEG resource is a JPEG file.
  const bool bitmap = typeText == std::to_string(RT_BITMAP);
  std::vector<const char*> extensions = bitmap ? std::vector<const char*>{".png", ".bmp"}
                                               : std::vector<const char*>{".jpg"};
  for (const char* ext : extensions) {
    const QString path = QString::fromStdString(folder + std::to_string(id) + ext);
    if (!QFile::exists(path)) continue;
    QImage image = nvk::ui::DecodeOutsideImage(path.toStdString(), kMaxOwnPicturePixels);
    if (image.isNull()) return nullptr;
    auto* picture = new IPicture(std::move(image));
    m_pictures.emplace(key, picture);
    return picture;
  }
  return nullptr;
}

int CUiResManager::DrawPicture(HDC dc, IPicture* picture, int left, int top, int right, int bottom,
                               COLORREF transparent) {
  if (dc == nullptr || picture == nullptr) return -2;
  const int width = right - left;
  const int height = bottom - top;
  if (width <= 0 || height <= 0 || picture->Width() <= 0) return -3;
  const QImage& ready = picture->Prepared(width, height, transparent);
  dc->Painter()->drawImage(QPoint(left, top), ready);
  return 1;
}

int CUiResManager::ClearPictureCache() {
  // Callers may still hold a picture (items compare them by pointer): keep them until quit.
  for (auto& [key, picture] : m_pictures) m_retiredPictures.push_back(picture);
  m_pictures.clear();
  return 0;
}

int CUiResManager::SetResourceModule(const char* folder) {
  ClearPictureCache();
  m_resourceFolder = folder ? folder : "";
  if (!m_resourceFolder.empty() && m_resourceFolder.back() != '/') m_resourceFolder += '/';
  return 0;
}

void CUiResManager::ReleaseUiObjects() {
  for (auto& [key, picture] : m_pictures) delete picture;
  m_pictures.clear();
  for (IPicture* picture : m_retiredPictures) delete picture;
  m_retiredPictures.clear();
  for (auto& [key, font] : m_fonts) DeleteObject(font);
  m_fonts.clear();
}
