/*
 * Watches block devices and reports their coming and going through a callback on a thread of its
 * own. Start picks one of two loops. RunNetlink turns datagrams into events with ParseUevent and
 * merges them in a DeviceChangeCoalescer; RunPolling compares successive pictures of
 * /proc/partitions. Both loops also wait on the m_wake pipe, through which Stop ends them before
 * it joins the thread and closes the descriptors.
 */
#include "platform/DeviceMonitor.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace nvk::platform {
namespace {

// Read only in Start, so a change does not affect a monitor that is already running.
std::atomic<bool> g_forcePolling{false};

// Uevents are small; a larger datagram is not one we act on.
constexpr size_t kUeventBuffer = 8192;

std::optional<Uevent::Action> ActionOf(std::string_view text) {
  if (text == "add") return Uevent::Action::Add;
  if (text == "remove") return Uevent::Action::Remove;
  if (text == "change") return Uevent::Action::Change;
  return std::nullopt;
}

std::string ReadWhole(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// Takes action and path from the header and checks them against the fields. "add@/devices/x"
// followed by ACTION=add, DEVPATH=/devices/x and SUBSYSTEM=block gives an Add event; with
// ACTION=remove instead it gives nothing.
std::optional<Uevent> ParseUevent(const char* data, size_t len) {
  if (data == nullptr || len == 0) return std::nullopt;
  std::string_view all(data, len);
  size_t headerEnd = all.find('\0');
  if (headerEnd == std::string_view::npos) return std::nullopt;
  std::string_view header = all.substr(0, headerEnd);
  size_t at = header.find('@');
  // Both sides of the '@' must be non-empty.
  if (at == std::string_view::npos || at == 0 || at + 1 >= header.size()) return std::nullopt;
  auto headerAction = ActionOf(header.substr(0, at));
  if (!headerAction) return std::nullopt;
  std::string_view headerPath = header.substr(at + 1);

  std::optional<Uevent::Action> action;
  std::string_view devPath, subsystem, devName, devType;
  size_t pos = headerEnd + 1;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    // A last field without a terminating NUL runs to the end of the data; pos then passes
    // all.size() and ends the loop.
    if (end == std::string_view::npos) end = all.size();
    std::string_view field = all.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "ACTION") {
      action = ActionOf(value);
      if (!action) return std::nullopt;
    } else if (key == "DEVPATH") {
      devPath = value;
    } else if (key == "SUBSYSTEM") {
      subsystem = value;
    } else if (key == "DEVNAME") {
      devName = value;
    } else if (key == "DEVTYPE") {
      devType = value;
    }
  }
  // A datagram without a SUBSYSTEM field is refused here too. ACTION and DEVPATH may be missing,
  // but must agree with the header when present.
  if (subsystem != "block") return std::nullopt;
  if (action && *action != *headerAction) return std::nullopt;
  if (!devPath.empty() && devPath != headerPath) return std::nullopt;
  Uevent event;
  event.action = *headerAction;
  event.devName = std::string(devName);
  event.devType = std::string(devType);
  return event;
}

// Only the first event sets m_first, so later ones do not extend the window and a steady stream
// cannot put off the notice forever. Events at 0, 300 and 490 ms are all handed out together at
// 500 ms.
void DeviceChangeCoalescer::Add(const Uevent& event, Clock::time_point now) {
  if (!m_pendingAny) {
    m_pendingAny = true;
    m_first = now;
  }
  if (event.action == Uevent::Action::Add) m_pending.arrival = true;
  if (event.action == Uevent::Action::Remove) m_pending.removal = true;
  // Every change of a device node counts as one, as the system's node-change notice does.
  m_pending.nodesChanged = true;
}

// Handing out a change also clears the pending state, so the next event opens a new window.
std::optional<DeviceChange> DeviceChangeCoalescer::Take(Clock::time_point now) {
  if (!m_pendingAny || now - m_first < m_window) return std::nullopt;
  DeviceChange change = m_pending;
  m_pending = DeviceChange{};
  m_pendingAny = false;
  return change;
}

std::optional<std::chrono::milliseconds> DeviceChangeCoalescer::Due(Clock::time_point now) const {
  if (!m_pendingAny) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_first + m_window - now);
  // Clamped at zero because RunNetlink passes the value to poll, where a negative timeout would
  // mean waiting without limit.
  return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

std::map<std::string, uint64_t> ParseProcPartitions(const std::string& text) {
  std::map<std::string, uint64_t> names;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string major, minor, blocks, name, extra;
    if (!(fields >> major >> minor >> blocks >> name) || (fields >> extra)) continue;
    // At most 19 digits are accepted: the largest such number is below 2^64, so std::stoull cannot
    // throw. The header line fails the digit test, as its first word is "major".
    bool numeric = !major.empty() && !minor.empty() && !blocks.empty() && blocks.size() < 20;
    for (char c : major + minor + blocks) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) names[name] = std::stoull(blocks);
  }
  return names;
}

void DeviceMonitor::ForcePolling(bool force) { g_forcePolling.store(force); }

DeviceMonitor::~DeviceMonitor() { Stop(); }

bool DeviceMonitor::Start(Callback callback) {
  // A second Start first ends the earlier thread, so m_callback is never replaced while a thread
  // may be calling it.
  Stop();
  m_callback = std::move(callback);
  if (pipe2(m_wake, O_CLOEXEC) != 0) {
    m_wake[0] = m_wake[1] = -1;
    return false;
  }
  m_netlink = false;
  if (!g_forcePolling.load()) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd >= 0) {
      sockaddr_nl address;
      std::memset(&address, 0, sizeof address);
      address.nl_family = AF_NETLINK;
      address.nl_groups = 1;  // the kernel's own events (udev's group is 2)
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        m_fd = fd;
        m_netlink = true;
      } else {
        close(fd);
      }
    }
  }
  if (m_netlink) {
    m_thread = std::thread([this] { RunNetlink(); });
    return true;
  }
  if (access("/proc/partitions", R_OK) != 0) {
    Stop();
    return false;
  }
  // The first picture is taken here, not on the thread: a device attached right after
  // Start returns must already count as a change, however late the thread runs.
  std::map<std::string, uint64_t> known = ParseProcPartitions(ReadWhole("/proc/partitions"));
  // The lambda is mutable so that its captured map can really be moved on; in a const call the
  // move would turn into a copy.
  m_thread = std::thread([this, known = std::move(known)]() mutable { RunPolling(std::move(known)); });
  return true;
}

// Must not be called from the callback, which runs on the very thread that is joined here. Calling
// it again when nothing runs does nothing.
void DeviceMonitor::Stop() {
  if (m_thread.joinable()) {
    char c = 1;
    ssize_t ignored = write(m_wake[1], &c, 1);
    (void)ignored;
    m_thread.join();
  }
  // Closed only after the join, because the thread polls these descriptors until it returns.
  for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void DeviceMonitor::RunNetlink() {
  DeviceChangeCoalescer coalescer;
  std::vector<char> buffer(kUeventBuffer);
  for (;;) {
    auto due = coalescer.Due(DeviceChangeCoalescer::Clock::now());
    // With nothing pending there is no deadline, and poll sleeps until a datagram or the wake byte
    // comes.
    int timeout = due ? static_cast<int>(due->count()) : -1;
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    int r = poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) return;
    // The wake pipe is looked at before the socket, so stopping wins over waiting events. A change
    // still pending in the coalescer is then dropped.
    if (r > 0 && fds[1].revents != 0) return;
    if (r > 0 && (fds[0].revents & POLLIN) != 0) {
      sockaddr_nl sender;
      std::memset(&sender, 0, sizeof sender);
      iovec iov{buffer.data(), buffer.size()};
      msghdr message;
      std::memset(&message, 0, sizeof message);
      message.msg_name = &sender;
      message.msg_namelen = sizeof sender;
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      // MSG_DONTWAIT keeps the thread from blocking here, where the wake pipe could not reach it.
      ssize_t n = recvmsg(m_fd, &message, MSG_DONTWAIT);
      // Only the kernel (port 0) speaks for the devices; a cut datagram is not trusted.
      if (n > 0 && sender.nl_pid == 0 && (message.msg_flags & MSG_TRUNC) == 0 &&
          message.msg_namelen == sizeof sender) {
        if (auto event = ParseUevent(buffer.data(), static_cast<size_t>(n))) {
          coalescer.Add(*event, DeviceChangeCoalescer::Clock::now());
        }
      }
    } else if (r > 0 && fds[0].revents != 0) {
      return;
    }
    // Asked on every pass, also after a timeout, since the end of the window brings no event of
    // its own.
    if (auto change = coalescer.Take(DeviceChangeCoalescer::Clock::now())) {
      if (m_callback) m_callback(*change);
    }
  }
}

void DeviceMonitor::RunPolling(std::map<std::string, uint64_t> known) {
  for (;;) {
    pollfd wake{m_wake[0], POLLIN, 0};
    // The poll is a two-second sleep that the wake byte can cut short.
    int r = poll(&wake, 1, 2000);
    if (r > 0) return;
    if (r < 0 && errno != EINTR) return;
    std::map<std::string, uint64_t> now = ParseProcPartitions(ReadWhole("/proc/partitions"));
    if (now == known) continue;
    // A device that appears or gains a size arrived; one that goes or loses its size left.
    auto sizeIn = [](const std::map<std::string, uint64_t>& m, const std::string& name) {
      auto it = m.find(name);
      return it == m.end() ? uint64_t{0} : it->second;
    };
    DeviceChange change;
    change.nodesChanged = true;
    // Size 0 and a missing name count alike. A card reader listed with 0 blocks that then shows
    // 31000000 is an arrival, and the way back is a removal. A change from 1000 to 2000 blocks
    // sets nodesChanged alone.
    for (const auto& [name, size] : now) change.arrival = change.arrival || (size > 0 && sizeIn(known, name) == 0);
    for (const auto& [name, size] : known) change.removal = change.removal || (size > 0 && sizeIn(now, name) == 0);
    known = std::move(now);
    if (m_callback) m_callback(change);
  }
}

}  // namespace nvk::platform
