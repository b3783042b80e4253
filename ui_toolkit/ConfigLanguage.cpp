/*
 * Keeps the lent reader in an atomic pointer and calls it afresh for each question.
 */
#include "ui_toolkit/ConfigLanguage.h"

#include <atomic>

namespace UiCtrl {
namespace {

std::atomic<ConfigLanguageSource> g_source{nullptr};

}  // namespace

void SetConfigLanguageSource(ConfigLanguageSource source) { g_source.store(source); }

int ConfigLanguageIndex() {
  // Loaded once, so the pointer tested is the one called, even if another thread clears it
  // meanwhile.
  ConfigLanguageSource source = g_source.load();
  return source ? source() : 0;
}

}  // namespace UiCtrl
