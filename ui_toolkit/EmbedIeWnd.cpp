/*
 * Implements a reference-counted host whose browser calls do nothing or report failure, while a
 * process-wide counter follows construction and destruction.
 */
#include "ui_toolkit/EmbedIeWnd.h"

#include <atomic>

#include "platform/Log.h"

namespace EmbedIeWnd {
namespace {

std::atomic<uint32_t> g_liveHosts{0};
std::atomic<bool> g_told{false};

}  // namespace

Host::Host(HWND hostWindow, uint8_t defaultUi) : m_hostWindow(hostWindow), m_defaultUi(defaultUi) {
  ++g_liveHosts;
}

Host::~Host() { --g_liveHosts; }

void Host::Destroy() { delete this; }

HRESULT Host::Navigate(const char*) {
  // The exchange returns the old value, so just one caller logs, even when threads race.
  if (!g_told.exchange(true))
    LogInfo("EmbedIeWnd: this build embeds no web browser; addresses open in the user's own browser");
  return kEmbedIeEFail;
}

void Host::SetRect(const RECT&) {}

bool Host::Refresh() { return false; }

uint32_t Host::AddRef() { return ++m_refCount; }

uint32_t Host::Release() {
  if (m_refCount == 0) return 0;
  // Kept in a local because the members are gone after Destroy.
  const uint32_t left = --m_refCount;
  if (left == 0) Destroy();
  return left;
}

uint32_t Host::LiveHosts() { return g_liveHosts.load(); }

}  // namespace EmbedIeWnd
