/*
 * Finds USB printers through sysfs and exchanges data with their device nodes under time limits.
 * NewUsbFile resolves each product id with GetUsbPath, which scans anew through GetAllPrinters,
 * then opens the node non-blocking and passes the descriptor to a UnixUsbFile. Read and Write wait
 * in WaitForEvent before they touch the descriptor, so a stalled printer shows up as a timeout
 * instead of a blocked thread. Environment variables can redirect both the sysfs root and the
 * device folder.
 */
#include "marking/usb_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/ranges.h>

namespace korvel::marking {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset. The environment is consulted at each call, so
// a change affects the next scan.
fs::path EnvPath(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? fs::path(value) : fs::path(fallback);
}

fs::path SysfsRoot() { return EnvPath(kUsbSysfsRootEnv, "/sys/bus/usb/devices"); }
fs::path DevDir() { return EnvPath(kUsbDevDirEnv, "/dev/usb"); }

// The attribute's content without surrounding white space; empty when it
// cannot be read. Attributes are tiny: anything beyond 256 bytes is cut.
std::string ReadAttribute(const fs::path& path) {
  util::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.IsOpen()) return "";
  char buffer[256];
  const ssize_t n = ::read(file.Fd(), buffer, sizeof(buffer));
  if (n <= 0) return "";
  std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  // sysfs ends its values with a newline; without the trimming, "07\n" would never equal the "07"
  // that GetAllPrinters compares with.
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// Directory order is unspecified; sorting makes it repeatable which of several matching printers
// is found first. The order is by text, so "lp10" comes before "lp2". On failure ec is set and the
// names may be incomplete.
std::vector<std::string> SortedNames(const fs::path& dir, std::error_code& ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An unreadable or absent folder counts as one without an entry, which lets FindLpNode probe
// places that may not exist.
std::optional<std::string> FirstLpEntry(const fs::path& dir) {
  std::error_code ec;
  for (const std::string& name : SortedNames(dir, ec)) {
    if (name.starts_with("lp")) return name;
  }
  return std::nullopt;
}

// The lp entry may sit in a "usbmisc" subfolder or directly in the interface's folder. Only its
// name is taken from sysfs; whether the node exists under DevDir shows when it is opened.
std::optional<std::string> FindLpNode(const fs::path& interface_dir) {
  if (auto name = FirstLpEntry(interface_dir / "usbmisc")) return (DevDir() / *name).string();
  if (auto name = FirstLpEntry(interface_dir)) return (DevDir() / *name).string();
  return std::nullopt;
}

// Hex ids may differ in case, as "0A5F" and "0a5f". The characters pass as unsigned char because
// tolower is undefined for negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// True means the descriptor is ready, false that the time ran out; a failed poll or a lost device
// is an error.
Result<bool> WaitForEvent(int fd, short event, int timeout_ms) {
  for (;;) {
    pollfd pfd{fd, event, 0};
    const int n = ::poll(&pfd, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailWrap(Error::FromErrno(errno, "poll"), "Poll error");
    }
    if (n == 0) return false;
    // A hang-up that comes together with the wanted event still counts as ready, so data left in
    // the buffer can be read before the loss is reported.
    if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (pfd.revents & event) == 0) {
      return Fail("Device disconnected or error");
    }
    return true;
  }
}

// Negative spans become 0 because poll takes a negative timeout as waiting forever, and the upper
// bound keeps the cast within int. Fractions are cut: 1.9 ms gives 1.
int Millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace

// The second value of the chunk marks a timeout. An empty chunk without it covers both a read of
// zero bytes and a passing condition such as EAGAIN, neither of which is an error here.
Result<ReadChunk> UnixUsbFile::Read(std::span<char> buffer, Clock::time_point deadline) {
  if (!file_.IsOpen()) return Fail("read: device is closed");
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return ReadChunk{0, true, false};
  // With 400 microseconds left Millis gives 0, which would poll without waiting; the minimum of 1
  // ms makes it a real wait.
  auto ready = WaitForEvent(file_.Fd(), POLLIN, std::max(1, Millis(left)));
  if (!ready) {
    logger_.Error("Read: waitForEvent error", logging::Err(ready.error()));
    return Fail(ready.error());
  }
  if (!*ready) {
    logger_.Info("Read: waitForEvent timeout");
    return ReadChunk{0, true, false};
  }
  const ssize_t n = ::read(file_.Fd(), buffer.data(), buffer.size());
  if (n > 0) return ReadChunk{static_cast<std::size_t>(n), false, false};
  if (n == 0) return ReadChunk{0, false, false};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadChunk{0, false, false};
  // A pseudo-terminal whose other side went away reports EIO.
  return Fail(Error::FromErrno(errno, "read"));
}

// The count is returned on failure too, so the caller can tell how much the device had already
// taken. Empty data succeeds without a poll.
std::pair<std::size_t, Result<>> UnixUsbFile::Write(std::string_view data, std::chrono::nanoseconds timeout) {
  if (!file_.IsOpen()) return {0, Fail("write: device is closed")};
  const auto deadline = Clock::now() + timeout;
  std::size_t written = 0;
  while (written < data.size()) {
    // The deadline spans all the data, not each piece. Once it has passed, Millis gives 0 and poll
    // merely checks, so the timeout is reported when the device is not ready at that moment.
    auto ready = WaitForEvent(file_.Fd(), POLLOUT, Millis(deadline - Clock::now()));
    if (!ready) return {written, Fail(ready.error())};
    if (!*ready) return {written, Fail("Write timeout")};
    const ssize_t n = ::write(file_.Fd(), data.data() + written, data.size() - written);
    if (n > 0) {
      // The device may take less than offered: of 10000 bytes it may accept 4096, and the next
      // round continues at offset 4096.
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return {written, Fail(Error::FromErrno(errno, "write"))};
  }
  return {written, Ok()};
}

Result<std::vector<UsbPrinter>> GetAllPrinters() {
  const fs::path root = SysfsRoot();
  std::error_code ec;
  const std::vector<std::string> names = SortedNames(root, ec);
  if (ec) return Fail(Error(fmt::format("list {}: {}", root.string(), ec.message()), ec));
  std::vector<UsbPrinter> printers;
  for (const std::string& name : names) {
    // Device folders look like "1-1" or "1-1.2". Root hubs such as "usb1" have no dash, and names
    // with a colon are interfaces, which the inner loop visits.
    if (name.find('-') == std::string::npos || name.find(':') != std::string::npos) continue;
    const fs::path device = root / name;
    const std::string vendor = ReadAttribute(device / "idVendor");
    const std::string product = ReadAttribute(device / "idProduct");
    const std::string serial = ReadAttribute(device / "serial");
    // Both ids are required for matching, whereas a printer without a serial number stays listed
    // with an empty one.
    if (vendor.empty() || product.empty()) continue;
    // Only this device's own interfaces ("1-1:1.0"), not those of devices
    // behind it on a hub ("1-1.2:1.0").
    const std::string prefix = name + ":";
    for (const std::string& entry : names) {
      if (!entry.starts_with(prefix)) continue;
      // Class 07 is the USB printer class. It is tested per interface because a composite device
      // may offer others as well; an interface without an lp node is left out.
      if (ReadAttribute(root / entry / "bInterfaceClass") != "07") continue;
      if (auto node = FindLpNode(root / entry)) printers.push_back({*node, vendor, product, serial});
    }
  }
  return printers;
}

// An empty serial matches any printer with these ids, and the first in sorted order wins.
Result<std::string> GetUsbPath(std::string_view vid, std::string_view pid, std::string_view serial) {
  auto printers = GetAllPrinters();
  if (!printers) return Fail(printers.error());
  for (const UsbPrinter& p : *printers) {
    if (EqualFold(p.vendor, vid) && EqualFold(p.product, pid) && (serial.empty() || EqualFold(p.serial, serial))) {
      return p.dev_path;
    }
  }
  return Fail("No printer found");
}

// The order of pids is the order of preference: the first one whose node opens is used. A node
// that cannot be opened does not end the search.
Result<std::unique_ptr<UsbFile>> NewUsbFile(const std::vector<std::string>& pids, std::string_view vid,
                                            std::string_view serial, const logging::LoggerFactory* factory) {
  std::vector<std::string> tried;
  for (const std::string& pid : pids) {
    auto path = GetUsbPath(vid, pid, serial);
    if (!path) continue;
    tried.push_back(*path);
    // Non-blocking from the open on: a device that hangs must not hold
    // the open either. O_NOCTTY keeps a terminal standing in for a
    // printer from becoming our controlling terminal.
    util::File file(::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.IsOpen()) continue;
    logging::Logger logger = factory != nullptr ? factory->NewNamedLogger("usb_file_unix") : logging::Logger();
    return std::unique_ptr<UsbFile>(std::make_unique<UnixUsbFile>(std::move(file), std::move(logger)));
  }
  // A non-empty list means that printers were found but none could be opened, which calls for a
  // different remedy than no match at all.
  if (!tried.empty()) return Failf("unable to open USB devices {}", fmt::join(tried, ", "));
  return Failf("no USB device found for VID {} and PIDs [{}] with serial number {}", vid, fmt::join(pids, " "), serial);
}

}  // namespace korvel::marking
