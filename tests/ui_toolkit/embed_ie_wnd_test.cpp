// The web-browser host in the only form this program has: one whose browser could not be made.
#include <gtest/gtest.h>

#include "platform/GdiTypes.h"
#include "ui_toolkit/EmbedIeWnd.h"

namespace embed_ie_wnd_test {

TEST(EmbedIeHost, TheContractOfAHostWithoutBrowser) {
  // Counting from this baseline keeps the test valid even if other hosts are alive in the process:
  // the checks below compare with before + 1 and before, not with 1 and 0.
  const uint32_t before = EmbedIeWnd::Host::LiveHosts();
  const HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
  // No delete follows: the last Release frees the host, so once the count reaches 0 the pointer
  // must not be used and only the static LiveHosts is asked.
  auto* host = new EmbedIeWnd::Host(window, 1);
  EXPECT_EQ(EmbedIeWnd::Host::LiveHosts(), before + 1);
  EXPECT_EQ(host->GetHostWindow(), window);
  EXPECT_TRUE(host->UsesDefaultUi());
  struct Call {
    const char* what;
    std::function<bool()> holds;
  };
  const std::vector<Call> calls = {
      {"Navigate gives E_FAIL", [&] { return host->Navigate("https://example.com/") == static_cast<HRESULT>(0x80004005u); }},
      {"again, for any address", [&] { return host->Navigate("") == kEmbedIeEFail && host->Navigate(nullptr) == kEmbedIeEFail; }},
      {"Refresh is false", [&] { return !host->Refresh(); }},
      {"SetRect does nothing", [&] { host->SetRect(RECT{0, 0, 100, 100}); return EmbedIeWnd::Host::LiveHosts() == before + 1; }},
      {"the message id", [] { return WM_EMBEDIE_BEFORENAVIGATE == 0x1B00u; }},
  };
  // The lambdas run here, not when the table is built. They capture host by reference, so this
  // loop has to come before the releases.
  for (const Call& c : calls) EXPECT_TRUE(c.holds()) << c.what;
  // The plain count: 1 at construction, deleted at 0 (the leak check sees nothing left).
  EXPECT_EQ(host->AddRef(), 2u);
  EXPECT_EQ(host->AddRef(), 3u);
  EXPECT_EQ(host->Release(), 2u);
  EXPECT_EQ(host->Release(), 1u);
  EXPECT_EQ(host->Release(), 0u);
  EXPECT_EQ(EmbedIeWnd::Host::LiveHosts(), before);
  auto* plain = new EmbedIeWnd::Host(nullptr, 0);
  EXPECT_FALSE(plain->UsesDefaultUi());
  EXPECT_EQ(plain->Release(), 0u);
  EXPECT_EQ(EmbedIeWnd::Host::LiveHosts(), before);
}

}  // namespace embed_ie_wnd_test
