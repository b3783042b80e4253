// The program writes nothing to any disk from its start to its end, as root without a runtime
// folder (the usual case under sudo): the run command's start step, a file chooser opened and
// cancelled, and the exit. Every write of the launcher and the main program is seen by fanotify
// on the file systems of "/", /tmp, an on-disk $TMPDIR and $HOME, and the program's folder
// (Config.dat); only the test output and the log, which the check sends there, are passed over.
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/Ini.h"
#include "platform/MemoryFolder.h"
#include "tests/app/x11/X11Session.h"
#include "tests/fixtures/WriteWatch.h"

namespace {

using namespace nvk::x11test;

// The parent of a running process (0 when it is gone).
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The writes of one started program and every process it starts, collected while they run (a
// process is known by its ancestry while it lives, and stays known after).
class ProgramWrites {
 public:
  explicit ProgramWrites(nvk::test::FileSystemWriteWatch& watch) : m_watch(watch) {}
  ~ProgramWrites() { Stop(); }
  void Start(pid_t root) {
    m_known.insert(root);
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    Drain();
  }
  std::set<std::string> Paths() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_paths;
  }

 private:
  bool Ours(pid_t pid) {
    for (pid_t p = pid; p > 1; p = ParentOf(p)) {
      if (m_known.count(p)) {
        m_known.insert(pid);
        return true;
      }
    }
    return false;
  }
  void Drain() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::string& path : m_watch.Writes([this](pid_t pid) { return Ours(pid); }))
      m_paths.insert(path);
  }

  nvk::test::FileSystemWriteWatch& m_watch;
  std::set<pid_t> m_known;
  std::set<std::string> m_paths;
  std::mutex m_lock;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

bool Under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

void CheckNoDiskWritesOnX() {
  const char* source = std::getenv("NVK_SOURCE_DIR");
  const char* bin = std::getenv("NVK_BIN_DIR");
  ASSERT_TRUE(source && bin);
  const std::string shots = std::getenv("NVK_SHOTS");
  const std::string tmp = shots + "/tmp", home = shots + "/home", state = shots + "/state";
  for (const std::string& folder : {tmp, home, state}) {
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  Session session = StartSession({"TMPDIR=", "HOME=", "XDG_STATE_HOME=", "XDG_CONFIG_HOME="},
                                 {"TMPDIR=" + tmp, "HOME=" + home, "XDG_STATE_HOME=" + state});
  ASSERT_FALSE(session.shots.empty());
  std::vector<std::string> env;
  for (const std::string& v : session.env) {
    if (v.rfind("XDG_RUNTIME_DIR=", 0) != 0) env.push_back(v);
  }
  const std::string& out = session.out;
  // The settings as an earlier start left them: this start changes none.
  const std::string config = std::string(bin) + "/Config.dat";
  WritePrivateProfileStringA("register", "ReadReg", "1", config.c_str());
  char name[260] = {0};
  GetPrivateProfileStringA("register", "LanguageName", "English.dat", name, sizeof name,
                           config.c_str());
  WritePrivateProfileStringA("register", "LanguageName", name, config.c_str());
  if (GetPrivateProfileIntA("register", "Language", -1, config.c_str()) < 0) {
    WritePrivateProfileStringA("register", "Language", "0", config.c_str());
  }

  nvk::test::FileSystemWriteWatch watch;
  ASSERT_TRUE(watch.Ok()) << "fanotify: " << std::strerror(errno);
  for (const std::string& path :
       {std::string("/"), std::string("/tmp"), tmp, home, std::string(bin)}) {
    if (nvk::platform::IsMemoryBackedFolder(path)) continue;
    ASSERT_TRUE(watch.Watch(path)) << path << ": " << std::strerror(errno);
  }
  ProgramWrites writes(watch);
  nvk::platform::ChildProcess launcher;
  ASSERT_TRUE(
      launcher.Start({"/bin/bash", std::string(source) + "/tools/run.sh", "start", bin}, env));
  writes.Start(launcher.Pid());

  ASSERT_TRUE(WaitForMap(out, "SelFileTypeWnd", 0)) << "the file-type screen never showed";
  auto main = LatestMap(out, "CQRMUIDlg");
  ASSERT_TRUE(main && main->Shows(299) && main->Shows(148));
  Geometry shown;
  ASSERT_TRUE(WaitForActiveSize(main->window.Width(), main->window.Height(), &shown));
  const std::string mainWindow = ActiveWindowId();
  Shot(shots, "1-started");

  // Load's file chooser, cancelled with Esc.
  std::string chooser;
  for (int attempt = 0; attempt < 4 && chooser.empty(); ++attempt) {
    Click(main->items[299]);
    chooser = WaitForOtherActiveWindow(mainWindow, 8);
  }
  ASSERT_FALSE(chooser.empty()) << "Load showed no file chooser";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Shot(shots, "2-chooser");
  std::system("xdotool key Escape");
  ASSERT_TRUE(WaitForActiveSize(main->window.Width(), main->window.Height(), &shown))
      << "the chooser stayed";
  Shot(shots, "3-chooser-closed");

  // Caption close, "ExitNow", yes.
  main = LatestMap(out, "CQRMUIDlg");
  std::optional<ItemMapFile> question;
  auto boxesBefore = MapFiles(out, "QRMMessageBox");
  for (int attempt = 0; attempt < 4 && !question; ++attempt) {
    Click(main->items[148]);
    question = WaitForBox(out, boxesBefore, 8);
  }
  ASSERT_TRUE(question) << "no \"ExitNow\" question";
  Click(question->items[501]);
  EXPECT_EQ(WaitFor(launcher, 30), 0) << "the launcher did not end with 0";
  writes.Stop();

  std::set<std::string> onDisk;
  for (const std::string& path : writes.Paths()) {
    if (!Under(path, out) && !Under(path, state)) onDisk.insert(path);
  }
  for (const std::string& path : onDisk) ADD_FAILURE() << "written to a disk: " << path;
  // Folders are made without a write event: the runtime folder Qt would make in $TMPDIR, and the
  // settings folder of its choosers, are looked for.
  for (const auto& entry : fs::directory_iterator(tmp))
    ADD_FAILURE() << "made in $TMPDIR: " << entry.path();
  EXPECT_FALSE(fs::exists(home + "/.config")) << "settings kept under $HOME";
}

TEST(WriteWatchX11, StartChooserAndExitWriteNothingToAnyDisk) {
  if (std::getenv("NVK_UNDER_XVFB")) {
    CheckNoDiskWritesOnX();
    return;
  }
  RunUnderXvfb("WriteWatchX11", "WriteWatchX11.*");
}

}  // namespace
