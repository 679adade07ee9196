/*
 * Checks how marking settings are named, classified, defaulted, loaded and saved. The loader tests
 * write small YAML or XML texts into a temporary folder, load them, and compare whole structures
 * or the start of the error text. YAML without a version key is read in the old layout and
 * converted in memory; Save() writes the version 2 layout, which must load back to an equal value.
 */
#include "marking/marking_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>

#include "marking/yaml_config_loader.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::marking {
namespace {

using namespace std::chrono_literals;

TEST(MakeLoggerNameTest, Cases) {
  struct Case {
    const char* name;
    std::string_view prefix;
    std::string_view device;
    std::string_view want;
  } cases[] = {
      {"example", "a", "ZEL K1 (Hall-2)", "a_zel_k1_hall_2"},
      {"empty name keeps the separator", "prefix", "", "prefix_"},
      {"blanks and dashes only", "", " - -", ""},
      {"dots and runs collapse", "zel_output_device_handler", "..Line.1  A..", "zel_output_device_handler_line_1_a"},
      {"prefix is not cleaned but lowered", "Pre.X", "b", "pre.x_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeLoggerName(c.prefix, c.device), c.want) << c.name;
}

TEST(OutputDeviceConfigTest, PredicatesAndTypes) {
  // Both a serial number and a host are set; the host decides, so this is a LAN device and not a
  // USB one.
  OutputDeviceConfig both{.name = "a", .device_type = "ZEL K7", .serial_number = "S1", .host_name = "10.0.0.7:9100"};
  EXPECT_TRUE(both.IsLanDevice());
  EXPECT_FALSE(both.IsUsbDevice());
  EXPECT_TRUE(both.IsZelType());
  EXPECT_TRUE(both.IsKnownType());
  EXPECT_FALSE(both.IsRvxType());
  // Values made of blanks and tabs count as unset.
  OutputDeviceConfig blanks{.name = "b", .device_type = "unknown", .serial_number = "  ", .host_name = " \t"};
  EXPECT_FALSE(blanks.IsLanDevice());
  EXPECT_FALSE(blanks.IsUsbDevice());
  EXPECT_FALSE(blanks.IsKnownType());
  OutputDeviceConfig usb{.name = "c", .device_type = "RV2", .serial_number = "X"};
  EXPECT_TRUE(usb.IsUsbDevice());
  EXPECT_TRUE(usb.IsRvxType());
  // Type names are compared exactly, case included.
  EXPECT_FALSE(OutputDeviceConfig{.device_type = "zel k1"}.IsKnownType());
  // One type can have several product ids, and the comparison fixes their order too.
  EXPECT_EQ(UsbProductIds("ZEL K7"), (std::vector<std::string>{"E051", "07E0"}));
  EXPECT_EQ(UsbProductIds("ZEL K8"), (std::vector<std::string>{"0045"}));
  EXPECT_EQ(UsbProductIds("ZEL K3"), (std::vector<std::string>{"07D0"}));
  EXPECT_TRUE(UsbProductIds("RV1").empty());
  // 8 and 3 make 11, so at least one entry of the 12 belongs to neither group.
  EXPECT_EQ(AllTypes().size(), 12u);
  EXPECT_EQ(ZelTypes().size(), 8u);
  EXPECT_EQ(RvxTypes().size(), 3u);
}

TEST(MarkingConfigTest, Defaults) {
  const MarkingPrintConfig config = DefaultMarkingPrintConfig();
  // Marking stays off until a configuration turns it on.
  EXPECT_FALSE(config.is_enabled);
  EXPECT_EQ(config.marking.payload_types, std::vector<std::string>{"application/vnd.lavo+xml"});
  EXPECT_EQ(config.output_devices.polling_interval, 1s);
  EXPECT_TRUE(config.output_devices.configs.empty());
  EXPECT_EQ(config.labrix_pro.spooler_projects_timeout, 30s);
}

class YamlConfigLoaderTest : public ::testing::Test {
 protected:
  std::filesystem::path Write(const std::string& text, const char* name = "korvel-marking.yaml") {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loader reads it. A repeated name overwrites the earlier file.
    std::ofstream(path) << text;
    return path;
  }
  // Inside this namespace, testing means korvel::testing; the test framework needs the leading
  // colons.
  testing::TempDir dir_{"marking-config"};
  YamlConfigLoader loader_;
};

// The old layout: no version and no is_enabled, the device list directly under output_devices, and
// "autoprint_folder" in one word. The second serial number is a bare number on purpose.
constexpr char kV1[] = R"(marking:
  payload_types:
    - application/vnd.lavo+xml
output_devices:
  - name: Line 1
    device_id: "17"
    device_type: ZEL K1
    serial_number: ""
    host_name: 10.0.0.7:9100
  - name: Line 2
    device_type: ZEL K7
    serial_number: 12345
labrix_pro:
  bin_folder: /x/ProgramFiles/bin
  spooler_folder: /s
  autoprint_folder: /a
  spooler_projects_timeout: 45s
)";

TEST_F(YamlConfigLoaderTest, VersionOneIsMigratedInMemoryAndSavedAsVersionTwo) {
  const auto path = Write(kV1);
  auto loaded = loader_.Load(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Tells the caller that the file on disk still has the old layout.
  EXPECT_TRUE(loaded->migrated);
  const MarkingPrintConfig& c = loaded->config;
  // The old layout has no such switch; migration turns marking on, although the default is off.
  EXPECT_TRUE(c.is_enabled);
  EXPECT_EQ(c.output_devices.polling_interval, 1s);
  ASSERT_EQ(c.output_devices.configs.size(), 2u);
  // Fields are given in declaration order, with the type before the id, unlike the order in the
  // YAML text.
  EXPECT_EQ(c.output_devices.configs[0],
            (OutputDeviceConfig{"Line 1", "ZEL K1", "17", "", "10.0.0.7:9100", std::nullopt}));
  // The unquoted number arrives as text.
  EXPECT_EQ(c.output_devices.configs[1].serial_number, "12345");
  EXPECT_EQ(c.labrix_pro.spooler_projects_timeout, 45s);
  EXPECT_EQ(c.labrix_pro.auto_print_folder, "/a");
  EXPECT_EQ(testing::ReadFile(path), kV1) << "Load never writes";

  ASSERT_TRUE(loader_.Save(c, path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto again = loader_.Load(path);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->migrated);
  // The second load takes the version 2 path and must give the same value without migrating.
  EXPECT_EQ(again->config, c);
  const std::string text = testing::ReadFile(path);
  EXPECT_NE(text.find("version: \"2\""), std::string::npos) << text;
  // A device without its own interval is written as an explicit null, not left out.
  EXPECT_NE(text.find("polling_interval: null"), std::string::npos) << text;
  EXPECT_NE(text.find("spooler_projects_timeout: 45s"), std::string::npos) << text;
}

TEST_F(YamlConfigLoaderTest, VersionTwoRoundTripKeepsPerDeviceInterval) {
  MarkingPrintConfig c = DefaultMarkingPrintConfig();
  c.is_enabled = true;
  // Written in minutes and seconds: 90s becomes 1m30s.
  c.output_devices.polling_interval = 90s;
  // One device has its own interval and one has none; the difference must survive saving and
  // loading.
  c.output_devices.configs = {{"A", "ZEL K1", "", "S", "", 2s}, {"B", "ZEL K2", "", "", "h:1", std::nullopt}};
  const auto path = dir_ / "korvel-marking.yaml";
  ASSERT_TRUE(loader_.Save(c, path));
  const std::string text = testing::ReadFile(path);
  EXPECT_NE(text.find("polling_interval: 1m30s"), std::string::npos) << text;
  EXPECT_NE(text.find("polling_interval: 2s"), std::string::npos) << text;
  auto loaded = loader_.Load(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->config, c);
}

TEST_F(YamlConfigLoaderTest, VersionTwoDefaultsAndErrors) {
  // The version may be an unquoted number.
  auto minimal = loader_.Load(Write("version: 2\nis_enabled: true\nlabrix_pro:\n  spooler_projects_timeout: 0s\n"));
  ASSERT_TRUE(minimal) << minimal.error().Text();
  // A time-out of zero is replaced by the default of 30s, while the absent polling interval stays
  // at zero and does not become 1s.
  EXPECT_EQ(minimal->config.labrix_pro.spooler_projects_timeout, 30s);
  EXPECT_EQ(minimal->config.output_devices.polling_interval, 0s);
  EXPECT_TRUE(minimal->config.is_enabled);

  // Each expected text is the start of the message. Without a version key the text goes to the V1
  // reader, so broken YAML is reported as V1. An unquoted 5 fails for not being text, a quoted '5'
  // for having no unit.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"unknown version", "version: 3\n", "Unknown config version 3"},
      {"bare number duration", "version: '2'\noutput_devices:\n  polling_interval: 5\n",
       "Error unmarshaling V2 config: output_devices.polling_interval: expected a duration text"},
      {"bare digits text", "version: '2'\noutput_devices:\n  polling_interval: '5'\n",
       "Error unmarshaling V2 config: output_devices.polling_interval: missing unit"},
      {"bad duration", "version: '2'\nlabrix_pro:\n  spooler_projects_timeout: soon\n",
       "Error unmarshaling V2 config: labrix_pro.spooler_projects_timeout"},
      {"device list is not a list", "version: '2'\noutput_devices:\n  configs: 7\n",
       "Error unmarshaling V2 config: output_devices.configs: expected a list"},
      {"v1 devices not a list", "output_devices:\n  configs: []\n", "Error unmarshaling V1 config: output_devices"},
      {"v1 not yaml", "a: [\n", "Error unmarshaling V1 config: "},
  };
  for (const auto& c : cases) {
    auto result = loader_.Load(Write(c.text));
    ASSERT_FALSE(result) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(result.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << result.error().Text();
    EXPECT_TRUE(result.error().Is(ErrorCondition::kInvalidInput)) << c.name;
  }
  auto missing = loader_.Load(dir_ / "nope.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Config file not found: " + (dir_ / "nope.yaml").string());
  // A separate condition lets callers tell an absent file from a broken one.
  EXPECT_TRUE(missing.error().Is(ErrorCondition::kNotFound));
}

TEST_F(YamlConfigLoaderTest, PrintersXml) {
  const auto path = Write(R"(<?xml version="1.0"?>
<printers creator="lxp" version="1" last_modified="x">
  <printer type="ZEL K1" serial_num="S1" ip=" 10.0.0.7 " port=" 9100" active="0" device_id="d1">Hall (1)</printer>
  <printer type="ZEL K7" serial_num="S2" ip="" port="9100" device_id="d2">USB one</printer>
  <printer type="ZEL K2" ip="10.0.0.8" port="">No port</printer>
</printers>)",
                          "printers.xml");
  auto devices = loader_.LoadOutputDevicesFromPrintersXML(path);
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 3u);
  // Blanks around address and port are trimmed before they are joined. The printer marked
  // active="0" is loaded like the others.
  EXPECT_EQ((*devices)[0], (OutputDeviceConfig{"Hall (1)", "ZEL K1", "d1", "S1", "10.0.0.7:9100", std::nullopt}));
  // Without an address the port is ignored, which leaves the device to its serial number.
  EXPECT_EQ((*devices)[1].host_name, "");
  EXPECT_EQ((*devices)[1].serial_number, "S2");
  // An empty port still leaves the colon behind the address.
  EXPECT_EQ((*devices)[2].host_name, "10.0.0.8:");

  auto empty = loader_.LoadOutputDevicesFromPrintersXML(Write("<printers/>", "empty.xml"));
  ASSERT_TRUE(empty);
  // A list without printers is a valid result, not an error.
  EXPECT_TRUE(empty->empty());
  // A wrong root element, unclosed elements and an empty file are refused alike.
  for (const char* bad : {"<devices><printer>x</printer></devices>", "<printers><printer>", ""}) {
    auto result = loader_.LoadOutputDevicesFromPrintersXML(Write(bad, "bad.xml"));
    ASSERT_FALSE(result) << bad;
    EXPECT_NE(result.error().Text().find("read printer list"), std::string::npos) << result.error().Text();
  }
  EXPECT_FALSE(loader_.LoadOutputDevicesFromPrintersXML(dir_ / "missing.xml"));
}

}  // namespace
}  // namespace korvel::marking
