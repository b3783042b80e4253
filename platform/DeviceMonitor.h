// Disks coming and going: the kernel's block-device uevents, read on a thread of their own and
// handed on as the design's three device notifications (arrival, removal, node change).
//
// One device's burst (the disk, its partitions, the change that follows) arrives within a few
// milliseconds; everything that arrives within half a second of the first event is one
// notification. Where the netlink socket is refused (a container), /proc/partitions is compared
// every two seconds instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace nvk::platform {

// One parsed uevent of the block subsystem.
struct Uevent {
  enum class Action { Add, Remove, Change };
  Action action = Action::Change;
  std::string devName;  // DEVNAME, may be empty
  std::string devType;  // DEVTYPE ("disk", "partition"), may be empty
};

// The datagram as the kernel sends it: "action@devpath\0KEY=VALUE\0...". Nothing for another
// subsystem, an action other than add, remove or change, a missing or malformed header, or a
// datagram that does not match its own header's action and path. Fields without '=' are
// ignored; the parser never reads past len.
std::optional<Uevent> ParseUevent(const char* data, size_t len);

// What one burst amounted to.
struct DeviceChange {
  bool arrival = false;
  bool removal = false;
  bool nodesChanged = false;
};

// Merges the bursts: events that fall within the window after the first are one change.
class DeviceChangeCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DeviceChangeCoalescer(std::chrono::milliseconds window = std::chrono::milliseconds(500))
      : m_window(window) {}
  void Add(const Uevent& event, Clock::time_point now);
  // The change due at now, if the window of the first pending event has passed.
  std::optional<DeviceChange> Take(Clock::time_point now);
  // How long until the pending change is due (nothing pending: nothing).
  std::optional<std::chrono::milliseconds> Due(Clock::time_point now) const;

 private:
  std::chrono::milliseconds m_window;
  bool m_pendingAny = false;
  Clock::time_point m_first{};
  DeviceChange m_pending;
};

// The entries of a /proc/partitions text, device name to size in 1 KiB blocks; header and
// malformed lines skipped. A loop device without a file is listed with size 0.
std::map<std::string, uint64_t> ParseProcPartitions(const std::string& text);

class DeviceMonitor {
 public:
  using Callback = std::function<void(const DeviceChange&)>;
  DeviceMonitor() = default;
  ~DeviceMonitor();  // stops the thread
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Starts the monitor thread; the callback runs on it. False when neither the netlink socket
  // nor /proc/partitions is available.
  bool Start(Callback callback);
  void Stop();
  // True when the kernel's events are read; false while polling /proc/partitions.
  bool UsesNetlink() const { return m_netlink; }
  // Test seam: refuse netlink, as a container does.
  static void ForcePolling(bool force);

 private:
  void RunNetlink();
  void RunPolling(std::map<std::string, uint64_t> known);

  Callback m_callback;
  int m_fd = -1;
  int m_wake[2] = {-1, -1};
  bool m_netlink = false;
  std::thread m_thread;
};

}  // namespace nvk::platform
