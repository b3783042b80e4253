// The device-event monitor: the uevent parser over recorded datagrams, the burst merging, the
// /proc/partitions fallback, and (as root) a real loop device reaching the callback.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/DeviceMonitor.h"
#include "tests/fixtures/Mounts.h"
#include "tests/fixtures/TempDir.h"

namespace {

using nvk::platform::DeviceChange;
using nvk::platform::DeviceChangeCoalescer;
using nvk::platform::DeviceMonitor;
using nvk::platform::ParseUevent;
using nvk::platform::Uevent;

// Ends each part with a NUL, the last one included, so {"add@", "SUBSYSTEM=block"} becomes 5 + 16
// = 21 bytes. Cutting one byte off the result therefore removes just the final terminator.
std::string Datagram(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    out += p;
    out.push_back('\0');
  }
  return out;
}

// The bytes are a std::string because the datagrams hold NULs inside. In rows with accepted false,
// action and devName are fillers that the loop never compares.
struct UeventCase {
  const char* name;
  std::string bytes;
  bool accepted;
  Uevent::Action action;
  const char* devName;
};

TEST(DeviceUeventParse, RecordedDatagrams) {
  const std::string addDisk = Datagram({"add@/devices/virtual/block/loop3", "ACTION=add",
                                        "DEVPATH=/devices/virtual/block/loop3", "SUBSYSTEM=block",
                                        "MAJOR=7", "MINOR=3", "DEVNAME=loop3", "DEVTYPE=disk",
                                        "DISKSEQ=12", "SEQNUM=4321"});
  const std::string addPart = Datagram({"add@/devices/virtual/block/loop3/loop3p1", "ACTION=add",
                                        "DEVPATH=/devices/virtual/block/loop3/loop3p1",
                                        "SUBSYSTEM=block", "DEVNAME=loop3p1", "DEVTYPE=partition",
                                        "PARTN=1", "SEQNUM=4322"});
  // Well formed in itself, so its subsystem is the reason for the refusal.
  const std::string usbAdd = Datagram({"add@/devices/pci0000:00/usb1/1-1", "ACTION=add",
                                       "DEVPATH=/devices/pci0000:00/usb1/1-1", "SUBSYSTEM=usb",
                                       "DEVTYPE=usb_device"});
  // ACTION and DEVPATH may be absent, as in the '=' row, where the action comes from the "change@"
  // header alone. When present they must agree with the header, or the datagram is refused.
  // SUBSYSTEM=block is required, while a missing DEVNAME gives an empty name.
  const UeventCase cases[] = {
      {"disk add", addDisk, true, Uevent::Action::Add, "loop3"},
      {"partition add", addPart, true, Uevent::Action::Add, "loop3p1"},
      {"remove", Datagram({"remove@/devices/virtual/block/loop3", "ACTION=remove",
                           "DEVPATH=/devices/virtual/block/loop3", "SUBSYSTEM=block",
                           "DEVNAME=loop3", "DEVTYPE=disk"}),
       true, Uevent::Action::Remove, "loop3"},
      {"change without DEVNAME", Datagram({"change@/devices/virtual/block/loop0", "ACTION=change",
                                           "SUBSYSTEM=block"}),
       true, Uevent::Action::Change, ""},
      {"fields without '=' ignored", Datagram({"change@/x", "garbage", "=novalue",
                                              "SUBSYSTEM=block", "DEVNAME=sdb"}),
       true, Uevent::Action::Change, "sdb"},
      {"unterminated last field", addDisk.substr(0, addDisk.size() - 1), true,
       Uevent::Action::Add, "loop3"},
      {"other subsystem", usbAdd, false, Uevent::Action::Add, ""},
      {"no subsystem", Datagram({"add@/devices/x", "ACTION=add", "DEVNAME=sdb"}), false,
       Uevent::Action::Add, ""},
      {"bind action", Datagram({"bind@/devices/x", "ACTION=bind", "SUBSYSTEM=block"}), false,
       Uevent::Action::Add, ""},
      {"action disagrees", Datagram({"add@/devices/x", "ACTION=remove", "SUBSYSTEM=block"}),
       false, Uevent::Action::Add, ""},
      {"path disagrees", Datagram({"add@/devices/x", "DEVPATH=/devices/y", "SUBSYSTEM=block"}),
       false, Uevent::Action::Add, ""},
      {"no '@'", Datagram({"add", "SUBSYSTEM=block"}), false, Uevent::Action::Add, ""},
      {"empty path", Datagram({"add@", "SUBSYSTEM=block"}), false, Uevent::Action::Add, ""},
      {"no terminator at all", std::string("add@/devices/x"), false, Uevent::Action::Add, ""},
      {"udev's libudev header", Datagram({"libudev", "SUBSYSTEM=block"}), false,
       Uevent::Action::Add, ""},
      {"empty", std::string(), false, Uevent::Action::Add, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A heap copy of the exact size, so that a read past the end is seen by ASan.
    std::vector<char> exact(c.bytes.begin(), c.bytes.end());
    // The empty row passes a null pointer with size 0, which the parser must refuse without
    // reading.
    auto event = ParseUevent(exact.empty() ? nullptr : exact.data(), exact.size());
    ASSERT_EQ(event.has_value(), c.accepted);
    // A refused datagram has no event to look into; the assertion above has already matched the
    // refusal to the row.
    if (!event) continue;
    EXPECT_EQ(event->action, c.action);
    EXPECT_EQ(event->devName, c.devName);
  }
}

// A cut may be accepted or refused, but an accepted one must still carry the header's action. The
// device name is not compared because a cut can shorten it: without its last two bytes the
// datagram ends in "DEVNAME=loop".
TEST(DeviceUeventParse, EveryTruncationIsSafe) {
  const std::string full = Datagram({"add@/devices/virtual/block/loop3", "ACTION=add",
                                     "DEVPATH=/devices/virtual/block/loop3", "SUBSYSTEM=block",
                                     "DEVNAME=loop3"});
  // The bound is inclusive, so both the empty datagram and the whole one are tried.
  for (size_t n = 0; n <= full.size(); ++n) {
    std::vector<char> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    auto event = ParseUevent(cut.data(), cut.size());
    if (event) {
      EXPECT_EQ(event->action, Uevent::Action::Add);
    }
  }
}

TEST(DeviceBurst, OneNotificationPerBurst) {
  using namespace std::chrono_literals;
  DeviceChangeCoalescer coalescer;
  // The test passes its own time points to the coalescer, so the windows are exact and nothing
  // sleeps.
  auto t0 = DeviceChangeCoalescer::Clock::time_point{} + 10s;
  Uevent add{Uevent::Action::Add, "loop3", "disk"};
  Uevent part{Uevent::Action::Add, "loop3p1", "partition"};
  Uevent change{Uevent::Action::Change, "loop3", "disk"};
  // With no event pending there is no due time.
  EXPECT_FALSE(coalescer.Due(t0));
  coalescer.Add(add, t0);
  coalescer.Add(part, t0 + 20ms);
  coalescer.Add(change, t0 + 300ms);
  // The 500 ms window runs from the first event and later ones do not extend it: the change at 300
  // ms still leaves the burst due at 500 ms. At 499 ms nothing is handed out, and at 400 ms Due
  // gives the remaining 100 ms.
  EXPECT_FALSE(coalescer.Take(t0 + 499ms));
  EXPECT_EQ(coalescer.Due(t0 + 400ms)->count(), 100);
  // Taking the burst also clears it, which is why the later Take at 2 s finds nothing.
  auto first = coalescer.Take(t0 + 500ms);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->arrival);
  EXPECT_FALSE(first->removal);
  EXPECT_TRUE(first->nodesChanged);
  EXPECT_FALSE(coalescer.Take(t0 + 2s));
  // A later removal is a notification of its own.
  coalescer.Add(Uevent{Uevent::Action::Remove, "loop3", "disk"}, t0 + 3s);
  // The removal at 3 s opened a new window that ended at 3.5 s. Arrival must be false here, so no
  // flag of the first burst may remain.
  auto second = coalescer.Take(t0 + 4s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->arrival);
  EXPECT_TRUE(second->removal);
}

TEST(DeviceProcPartitions, EntriesAndJunk) {
  // A size of 0 is kept, as for loop0. The header, the blank line and "broken line" are dropped,
  // and so are rows with a non-numeric minor, a fifth field or a block count too large for
  // uint64_t.
  auto names = nvk::platform::ParseProcPartitions(
      "major minor  #blocks  name\n\n   8        0  500107608 sda\n   8        1     524288 sda1\n"
      " 259        0  1000 nvme0n1\n   7        0          0 loop0\nbroken line\n 7 x 12 loopx\n 7 1 2 loop1 extra\n"
      " 7 2 99999999999999999999999 loop2\n");
  EXPECT_EQ(names, (std::map<std::string, uint64_t>{{"sda", 500107608}, {"sda1", 524288}, {"nvme0n1", 1000}, {"loop0", 0}}));
}

// Collects changes from the monitor's callback while the test thread waits; m_lock guards the list
// on both sides.
class DeviceEvents {
 public:
  void Record(const DeviceChange& change) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_changes.push_back(change);
    m_cv.notify_all();
  }
  // Waits until that many changes came, at most the timeout.
  bool WaitForCount(size_t count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The count is a total since the object was made, and changes recorded before the call satisfy
    // it at once. A timeout returns false.
    return m_cv.wait_for(guard, timeout, [&] { return m_changes.size() >= count; });
  }
  std::vector<DeviceChange> Changes() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a copy, so the caller can walk it without holding the lock.
    return m_changes;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<DeviceChange> m_changes;
};

// Returns void because the ASSERT macros need it. A failed one leaves only this helper, and the
// calling test goes on with its next line.
void AttachAndDetachLoop(DeviceMonitor& monitor, DeviceEvents& events) {
  nvk::test::TempDir dir;
  std::string image = dir / "disk.img";
  {
    int fd = open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Gives the image its size of 4 MiB (4 << 20 = 4194304 bytes) without writing data.
    ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
    close(fd);
  }
  // Monitoring starts before the attach, so that the attach itself is seen.
  ASSERT_TRUE(monitor.Start([&](const DeviceChange& c) { events.Record(c); }));
  {
    // The device lives until the end of this block, where its destructor detaches it. Waiting for
    // the first notification inside the block keeps attach and detach from merging into one burst.
    std::unique_ptr<nvk::test::LoopDevice> loop;
    try {
      loop = std::make_unique<nvk::test::LoopDevice>(image);
    } catch (const std::exception& e) {
      FAIL() << "the loop device cannot be made: " << e.what();
    }
    // Attaching a file to an existing loop node is a "change" of that node, not an "add":
    // whatever the kind, one notification must come.
    EXPECT_TRUE(events.WaitForCount(1, std::chrono::seconds(10)))
        << "no notification for " << loop->path();
  }
  EXPECT_TRUE(events.WaitForCount(2, std::chrono::seconds(10))) << "none for the detach";
  monitor.Stop();
  // Only nodesChanged is checked, since an attach may arrive as a plain change with neither
  // arrival nor removal set.
  for (const auto& change : events.Changes()) EXPECT_TRUE(change.nodesChanged);
}

TEST(DeviceMonitorRoot, LoopDeviceReachesTheCallback) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  DeviceMonitor monitor;
  DeviceEvents events;
  AttachAndDetachLoop(monitor, events);
  // Asked after the helper has stopped the monitor, so the answer must outlast Stop.
  EXPECT_TRUE(monitor.UsesNetlink());
}

TEST(DeviceMonitorRoot, PollingFallbackSeesTheLoopDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  // A static switch, not tied to one monitor, so it is set before the monitor exists and put back
  // at the end for the tests that follow.
  DeviceMonitor::ForcePolling(true);
  DeviceMonitor monitor;
  DeviceEvents events;
  AttachAndDetachLoop(monitor, events);
  EXPECT_FALSE(monitor.UsesNetlink());
  DeviceMonitor::ForcePolling(false);
}

TEST(DeviceMonitorStop, StopsPromptlyWithNothingPending) {
  DeviceMonitor monitor;
  ASSERT_TRUE(monitor.Start([](const DeviceChange&) {}));
  // The clock starts after Start has returned, so only the time Stop takes is measured.
  auto start = std::chrono::steady_clock::now();
  monitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  monitor.Stop();  // twice is harmless
}

}  // namespace
