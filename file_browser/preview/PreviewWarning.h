// The warning strip the preview dialog lays over its bottom edge while the scan is paused: the
// preview of a file whose scan has not ended may be incomplete. The strip's window belongs to the
// application shell, which sits above the browser; it tells the dialog how to make one.
#pragma once

#include <functional>
#include <memory>

#include "platform/GdiTypes.h"
#include "platform/WindowHandle.h"

namespace nvk::file_browser {

// Sent by the strip to the dialog when the user closes it, while the strip still exists.
inline constexpr UINT kWmPreviewWarningClosed = 2025;
// The strip's controls are laid out for a band of this height.
inline constexpr int kPreviewWarningLayoutHeight = 50;
// The height the dialog gives the strip between its pages and its buttons.
inline constexpr int kPreviewWarningHeight = 40;

class IPreviewWarningStrip {
 public:
  virtual ~IPreviewWarningStrip() = default;
  // Creates the strip as a child of the parent given to the factory, over the rectangle (parent
  // coordinates), with its controls laid out for it.
  virtual bool CreateStrip(const RECT& rc) = 0;
  // Places the strip's controls for a band of the rectangle's width and height.
  virtual void LayoutStrip(const RECT& rc) = 0;
  virtual HWND StripHwnd() const = 0;
};

using PreviewWarningFactory = std::function<std::unique_ptr<IPreviewWarningStrip>(HWND parent)>;

// The shell's strip (set once before any preview dialog opens); empty: no strip is shown.
void SetPreviewWarningFactory(PreviewWarningFactory factory);
const PreviewWarningFactory& GetPreviewWarningFactory();

}  // namespace nvk::file_browser
