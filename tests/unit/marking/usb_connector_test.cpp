// The USB path over a fake sysfs tree, with a pseudo-terminal standing in
// for the printer's device node.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "logging/testing.h"
#include "marking/usb_file.h"
#include "marking/zel_communicator.h"
#include "marking/zel_connector_usb.h"
#include "test_support/env.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::marking {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A pseudo-terminal in raw mode; the test plays the printer on the master.
class FakePrinterTty {
 public:
  // EXPECT is used here since gtest's fatal ASSERT macros return from the enclosing function,
  // which a constructor doesn't allow. A failed step is therefore reported and setup carries on.
  FakePrinterTty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    // ptsname returns a pointer to static storage that a later call may overwrite, so the path is
    // copied into a string at once.
    slave_path_ = ::ptsname(master_);
    // Held open so that the terminal survives the connector's close.
    slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The settings belong to the terminal, not to this descriptor, so they also hold when the
    // connector opens the same path. Without raw mode the line discipline would echo bytes,
    // translate CR and LF and hold input back until a newline, and the binary protocol would be
    // garbled.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~FakePrinterTty() {
    // Assigning an empty jthread requests stop and joins the running one. This has to come before
    // the closes, as the thread polls, reads and writes master_ until it ends.
    answerer_ = std::jthread();
    ::close(slave_);
    ::close(master_);
  }
  const std::string& SlavePath() const { return slave_path_; }

  // Answers every state query with answer (nothing when empty).
  void AnswerWith(std::string answer) {
    // The answer is captured by value because the thread outlives this call. received_ is shared
    // with the test's thread and needs mu_, while got belongs to this thread alone.
    answerer_ = std::jthread([this, answer](std::stop_token stop) {
      std::string got;
      while (!stop.stop_requested()) {
        pollfd pfd{master_, POLLIN, 0};
        // The 20 ms limit bounds how long a stop request can go unnoticed while the line is idle.
        // Time-outs and errors both lead back to the stop check.
        if (::poll(&pfd, 1, 20) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(master_, buffer, sizeof(buffer));
        if (n <= 0) continue;
        got.append(buffer, static_cast<std::size_t>(n));
        std::lock_guard lock(mu_);
        received_ += std::string(buffer, static_cast<std::size_t>(n));
        // The search runs over the collected bytes, so a query split between two reads is still
        // found. Clearing got afterwards keeps one query from being answered again on the next
        // read.
        if (got.find("\x1bs") != std::string::npos) {
          got.clear();
          // The negation uses the result of write, which some C libraries mark as not to be
          // ignored; a bare void cast wouldn't silence GCC.
          if (!answer.empty()) (void)!::write(master_, answer.data(), answer.size());
        }
      }
    });
  }
  // Gives back a copy of everything read since construction. Nothing is cleared between queries,
  // so tests search for a substring and don't compare the whole text.
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  std::mutex mu_;
  std::string received_;
  std::jthread answerer_;
};

// Builds two trees for each test: device and interface directories as in sysfs, and a device
// directory whose lp links lead to the pseudo-terminal. Discovery reads the first tree and the
// connector opens a node in the second, both found through environment variables.
class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set(kUsbSysfsRootEnv, sysfs_.str());
    env_.Set(kUsbDevDirEnv, dev_.str());
    // A ZEL K1 with lower-case identifiers.
    Device("1-1", "0985", "07d0", "SN1");
    Interface("1-1:1.0", "07", "lp0");
    // Both nodes lead to the same terminal. Tests therefore tell the printers apart by path, and
    // only one of them should be in use at a time.
    fs::create_symlink(tty_.SlavePath(), dev_ / "lp0");
    fs::create_symlink(tty_.SlavePath(), dev_ / "lp1");
    // A ZEL K7 (second product id) and a K7 whose printer driver is not loaded.
    Device("2-1", "0985", "07E0", "SN7");
    Interface("2-1:1.0", "07", "lp1");
    Device("3-1", "0985", "E051", "SN7");
    Interface("3-1:1.0", "07", "");
    // A hub's root, a non-printer interface and an entry without ids.
    Device("usb1", "1d6b", "0002", "");
    Interface("2-1:1.1", "03", "lp9");
    fs::create_directories(sysfs_ / "4-1");
  }
  // Each value ends in a newline as real sysfs attributes do, so the code under test has to trim
  // it before comparing.
  void Device(const std::string& name, const char* vendor, const char* product, const char* serial) {
    fs::create_directories(sysfs_ / name);
    testing::WriteFile(sysfs_ / name / "idVendor", std::string(vendor) + "\n");
    testing::WriteFile(sysfs_ / name / "idProduct", std::string(product) + "\n");
    testing::WriteFile(sysfs_ / name / "serial", std::string(serial) + "\n");
  }
  // With an empty lp no usbmisc directory is made, which is how an interface without a loaded
  // printer driver looks.
  void Interface(const std::string& name, const char* cls, const std::string& lp) {
    fs::create_directories(sysfs_ / name);
    testing::WriteFile(sysfs_ / name / "bInterfaceClass", std::string(cls) + "\n");
    if (!lp.empty()) fs::create_directories(sysfs_ / name / "usbmisc" / lp);
  }

  // Members are destroyed in reverse order, so both directories outlast env_, whose variables
  // point into them.
  testing::TempDir sysfs_{"fake-sysfs"};
  testing::TempDir dev_{"fake-dev-usb"};
  testing::ScopedEnv env_;
  FakePrinterTty tty_;
  logging::testing::CapturingLoggerFactory factory_;
};

// Two printers remain out of the whole tree: 3-1 has no lp node, usb1 has no printer interface,
// lp9 sits under class 03 and 4-1 has no id files.
TEST_F(UsbTest, Discovery) {
  auto printers = GetAllPrinters();
  ASSERT_TRUE(printers) << printers.error().Text();
  ASSERT_EQ(printers->size(), 2u);
  EXPECT_EQ((*printers)[0].dev_path, (dev_ / "lp0").string());
  // The id is reported as the file spells it, without the newline. Case is ignored only when
  // matching, as the table below shows.
  EXPECT_EQ((*printers)[0].product, "07d0");
  EXPECT_EQ((*printers)[1].dev_path, (dev_ / "lp1").string());

  struct Case {
    const char* name;
    const char* vid;
    const char* pid;
    // An empty serial matches any device with the right ids.
    const char* serial;
    std::string want;  // empty: not found
  } cases[] = {
      {"lower-case ids match", "0985", "07D0", "", (dev_ / "lp0").string()},
      {"serial without regard to case", "0985", "07D0", "sn1", (dev_ / "lp0").string()},
      {"other serial", "0985", "07D0", "SN2", ""},
      {"no lp node", "0985", "E051", "SN7", ""},
      {"second K7 id", "0985", "07e0", "SN7", (dev_ / "lp1").string()},
  };
  for (const auto& c : cases) {
    auto path = GetUsbPath(c.vid, c.pid, c.serial);
    if (c.want.empty()) {
      ASSERT_FALSE(path) << c.name;
      EXPECT_EQ(path.error().Text(), "No printer found") << c.name;
    } else {
      ASSERT_TRUE(path) << c.name;
      EXPECT_EQ(*path, c.want) << c.name;
    }
  }
}

TEST_F(UsbTest, OpenTriesProductIdsInOrder) {
  auto k7 = NewUsbFile(UsbProductIds("ZEL K7"), kZelUsbVendorId, "SN7", &factory_);
  ASSERT_TRUE(k7) << k7.error().Text();  // E051 has no node: 07E0 is taken

  auto none = NewUsbFile({"E051"}, kZelUsbVendorId, "SN7", &factory_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no USB device found for VID 0985 and PIDs [E051] with serial number SN7");
  auto two = NewUsbFile({"E051", "0045"}, kZelUsbVendorId, "X", &factory_);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "no USB device found for VID 0985 and PIDs [E051 0045] with serial number X");

  // The sysfs entry stays, so the lookup still yields a path and the failure moves to the open
  // step, with a different message from a device that isn't found.
  fs::remove(dev_ / "lp1");
  auto missing_node = NewUsbFile({"07E0"}, kZelUsbVendorId, "SN7", &factory_);
  ASSERT_FALSE(missing_node);
  EXPECT_EQ(missing_node.error().Text(), "unable to open USB devices " + (dev_ / "lp1").string());

  // A missing sysfs root is an error, not an empty list.
  fs::remove_all(sysfs_.path());
  EXPECT_FALSE(GetAllPrinters());
}

TEST_F(UsbTest, ExchangeOverTheDeviceNode) {
  tty_.AnswerWith("Y-000012Y");
  auto connector = ZelConnectorUsb::New(kZelUsbVendorId, {"07D0"}, "SN1", "Usb One", 2s, false);
  connector->Start(factory_);
  const SendDataResult state = connector->SendData({"STATUS", "\x1bs", kReadExact, 9});
  EXPECT_EQ(state.error_class, kClassNone);
  EXPECT_EQ(state.answer, "Y-000012Y");
  // kReadNone returns without waiting for an answer, so the bytes may not have reached the
  // answering thread yet. The wait below checks the terminal's received text and ignores the log
  // records.
  const SendDataResult print = connector->SendData({"", "label data", kReadNone, 0});
  EXPECT_EQ(print.error_class, kClassNone);
  EXPECT_TRUE(factory_.handler->WaitFor(
      [&](const auto&) { return tty_.Received().find("label data") != std::string::npos; }, 5s));
  // An exact length of 0 is refused as an invalid argument although the printer would answer.
  const SendDataResult invalid = connector->SendData({"STATUS", "\x1bs", kReadExact, 0});
  EXPECT_EQ(invalid.error_class, kClassInvalidArgs);
  connector->Stop();

  // No device has this serial, so both sends fail to open, yet the warning is logged once for the
  // two failures.
  auto lost = ZelConnectorUsb::New(kZelUsbVendorId, {"07D0"}, "nobody", "", 2s, false);
  lost->Start(factory_);
  EXPECT_EQ(lost->SendData({"STATUS", "\x1bs", kReadExact, 9}).error_class, kClassOpenFailed);
  EXPECT_EQ(lost->SendData({"STATUS", "\x1bs", kReadExact, 9}).error_class, kClassOpenFailed);
  const auto warnings = factory_.handler->Records();
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const auto& r) {
                            return r.message == "Failed to open USB connection. This warning will only be logged once";
                          }),
            1);
  EXPECT_EQ(lost->DeviceId(), "0985:nobody");
}

TEST_F(UsbTest, SilentPrinterIsAReadFailureWithinTheTimeout) {
  tty_.AnswerWith("");
  auto connector = ZelConnectorUsb::New(kZelUsbVendorId, {"07D0"}, "SN1", "Usb One", 200ms, false);
  connector->Start(factory_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connector->SendData({"STATUS", "\x1bs", kReadExact, 9}).error_class, kClassReadFailed);
  // The bound is far above the 200 ms time-out to allow for slow machines, while still catching a
  // read that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(factory_.handler->Contains(logging::Level::kError, "failed to read data from USB device"));
}

TEST_F(UsbTest, CommunicatorChoosesUsbForASerialNumber) {
  tty_.AnswerWith("YP000000N");
  ZelCommunicatorOptions options;
  options.config = OutputDeviceConfig{.name = "usb one", .device_type = "ZEL K1", .serial_number = "SN1"};
  // With an hour between polls, the status checked below comes from the poll that runs at start.
  // In YP000000N the second character, P, gives OutOfPaper.
  options.common_polling_interval = 1h;
  ZelCommunicator comm(std::move(options));
  comm.Start(factory_);
  ASSERT_TRUE(factory_.handler->WaitFor([&](const auto&) { return !comm.DeviceStatus().empty(); }, 5s));
  EXPECT_EQ(comm.DeviceStatus().at(0), (domain::device::StatusSignal{"usb one", "error", "OutOfPaper"}));
}

}  // namespace
}  // namespace korvel::marking
