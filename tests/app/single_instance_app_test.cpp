// The application's single-instance rule: a second copy shows "AlreadyRun" (type 64, no owner),
// asks the first to come forward over the activation channel and does not run; the first copy
// hands a "raise" to its main window on the UI thread.
#include <sys/stat.h>

#include <atomic>

#include "app/QrmApp.h"
#include "platform/NamedObjects.h"
#include "tests/app/AppTestSupport.h"

namespace {

using nvk::apptest::AppFixture;
using nvk::apptest::BoxRecorder;
using nvk::guitest::PumpUntil;

// Lock and activation channel are looked up under a temporary runtime directory per test, so a
// copy running elsewhere on the machine does not decide the outcome.
class SingleInstanceApp : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    chmod(m_runtime.path().c_str(), 0700);
    nvk::platform::SetRuntimeDirOverride(m_runtime.path());
  }
  void TearDown() override {
    // Both settings outlive the fixture object, so they are reset here, while m_runtime still
    // exists and before another test can meet a stale window handle.
    nvk::platform::SetRuntimeDirOverride("");
    nvk::app::SetActivationTarget(nullptr);
    AppFixture::TearDown();
  }
  nvk::test::TempDir m_runtime;
};

TEST_F(SingleInstanceApp, SecondCopyShowsAlreadyRunAndRaisesTheFirst) {
  nvk::platform::SingleInstanceLock held;
  ASSERT_EQ(held.Acquire(kSingleInstanceName), nvk::platform::SingleInstanceLock::State::Acquired);
  // Declared before the listener, whose callback holds it by reference, so it is destroyed after
  // it; atomic because the callback may run on another thread.
  std::atomic<int> raises{0};
  nvk::platform::ActivationListener first;
  ASSERT_TRUE(first.Start(kSingleInstanceName, [&] { raises.fetch_add(1); }));
  BoxRecorder boxes;
  CQRMUIApp second;
  EXPECT_FALSE(second.EnsureSingleInstance());
  ASSERT_EQ(boxes.calls.size(), 1u);
  EXPECT_EQ(boxes.calls[0].type, 64u);
  EXPECT_EQ(boxes.calls[0].owner, nullptr);
  EXPECT_EQ(boxes.calls[0].text, CUiResManager::Instance().GetString("AlreadyRun"));
  // The raise arrives asynchronously, so the test pumps until the count is exactly 1.
  EXPECT_TRUE(PumpUntil([&] { return raises.load() == 1; }, 5000));
}

TEST_F(SingleInstanceApp, FirstCopyRunsAndHandsARaiseToItsWindow) {
  nvk::guitest::RecordingWindow window;
  window.Create(nullptr, 0, 0, 100, 100, WS_POPUP);
  nvk::app::SetActivationTarget(window.GetHwnd());
  BoxRecorder boxes;
  CQRMUIApp app;
  EXPECT_TRUE(app.EnsureSingleInstance());
  EXPECT_TRUE(boxes.calls.empty());
  EXPECT_TRUE(nvk::platform::SendActivation(kSingleInstanceName));
  EXPECT_TRUE(PumpUntil([&] { return !window.Of(kWmActivateInstance).empty(); }, 5000));
}

TEST_F(SingleInstanceApp, ALockThatCannotBeMadeDoesNotStopTheProgram) {
  // Replaces the override from SetUp with a folder that is not created, so taking the lock fails,
  // yet the program must start without a box.
  nvk::platform::SetRuntimeDirOverride(m_runtime / "missing");
  BoxRecorder boxes;
  CQRMUIApp app;
  EXPECT_TRUE(app.EnsureSingleInstance());
  EXPECT_TRUE(boxes.calls.empty());
}

TEST_F(SingleInstanceApp, FontFaceIsArialForEveryLanguage) {
  for (int index = 0; index < 6; ++index) {
    // Set to another face each round; otherwise Arial left from index 0 would let indexes 1 to 5
    // pass even if the call stored nothing.
    UiFontFace.store(kFaceMeiryoUi);
    EXPECT_EQ(SetDefaultFontFace(index), 0);
    EXPECT_STREQ(UiFontFace.load(), kFaceArial);
  }
}

}  // namespace
