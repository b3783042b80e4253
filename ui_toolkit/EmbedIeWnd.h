// The host a page would use to show a web page inside one of its windows. This program embeds no
// web engine: it runs as root, where an engine would render remote pages silently with every
// right, and a Chromium-based one runs as root only with its sandbox off. The host therefore
// keeps its interface and behaves as one whose browser control could not be created: it
// navigates nowhere, and says so once in the log. A page that needs an address opened hands it
// to the opener, which starts the user's own browser outside this process.
#pragma once

#include <cstdint>

#include "platform/GdiTypes.h"
#include "platform/WindowHandle.h"

using HRESULT = int32_t;
inline constexpr HRESULT kEmbedIeEFail = static_cast<HRESULT>(0x80004005u);  // E_FAIL

// Sent to the host window before a navigation (wParam: the address); a non-zero answer cancels
// it. Defined for the pages that would handle it; never sent, as nothing navigates.
inline constexpr UINT WM_EMBEDIE_BEFORENAVIGATE = 0x1B00;

namespace EmbedIeWnd {

class Host {
 public:
  // Reference count 1.
  Host(HWND hostWindow, uint8_t defaultUi);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // E_FAIL: there is no browser. The first call in a run logs why.
  HRESULT Navigate(const char* address);
  // Nothing to place.
  void SetRect(const RECT& rect);
  // False: there is no browser to refresh.
  bool Refresh();

  uint32_t AddRef();
  // At 0 the host deletes itself; the count it returns is then 0.
  uint32_t Release();

  HWND GetHostWindow() const { return m_hostWindow; }
  bool UsesDefaultUi() const { return m_defaultUi != 0; }
  // Live hosts in this process (for the leak checks).
  static uint32_t LiveHosts();

 private:
  ~Host();
  void Destroy();

  uint32_t m_refCount = 1;
  HWND m_hostWindow;
  uint8_t m_defaultUi;
};

}  // namespace EmbedIeWnd
