/*
 * Turns the YAML text of the marking configuration into MarkingPrintConfig and back, and builds
 * device entries from an XML printer list. Load reads the file and hands its text to
 * DecodeMarkingConfig, which picks the decoder for the layout by the version key. Both decoders
 * share the typed lookups at the top, where a missing or null key yields an empty value and a
 * wrong type yields an error naming the key's path. Decoding stops at the first error, so no
 * half-filled configuration is returned. Save encodes to the current layout whatever layout was
 * read.
 */
#include "marking/yaml_config_loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <pugixml.hpp>

#include "config/tree.h"
#include "core/duration.h"
#include "marking/bounded_file.h"
#include "util/safe_fs.h"

namespace korvel::marking {
namespace {

using config::Tree;

// Limit handed to ReadBoundedFile for the printer list; the YAML configuration has its own limit,
// config::kMaxConfigFileBytes.
constexpr std::size_t kMaxPrintersXmlBytes = 16 * 1024 * 1024;

// Text of a scalar; numbers and booleans keep the text YAML gave them, so
// that a serial number written without quotes still reads as written.
Result<std::string> TextAt(const Tree& object, std::string_view key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return Failf(ErrorCondition::kInvalidInput, "{}{}: expected a text", where, key);
}

// Accepts only a real boolean: a quoted "true" is a text and is refused. A missing or null key
// reads as false, so for is_enabled leaving the key out means switched off.
Result<bool> BoolAt(const Tree& object, std::string_view key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return Failf(ErrorCondition::kInvalidInput, "{}{}: expected true or false", where, key);
}

// Keeps "not set" apart from a set duration: a missing or null key gives a successful result
// holding an empty optional, and the caller picks the fallback. Callers therefore check two
// levels, first the Result and then the optional.
Result<std::optional<std::chrono::nanoseconds>> DurationAt(const Tree& object, std::string_view key,
                                                           std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::chrono::nanoseconds>();
  if (!it->is_string())
    return Failf(ErrorCondition::kInvalidInput, "{}{}: expected a duration text such as 1s or 500ms", where, key);
  const std::string& text = it->get_ref<const std::string&>();
  // A quoted number passes the string check above, so it is caught here to name the real mistake:
  // "30" holds only digits and signs and is reported as a missing unit, while "30s" goes on to
  // ParseDuration. A quoted "0" is refused as well.
  if (!text.empty() && text.find_first_not_of("+-0123456789") == std::string::npos) {
    return Failf(ErrorCondition::kInvalidInput, "{}{}: missing unit in duration \"{}\"", where, key, text);
  }
  auto parsed = ParseDuration(text);
  if (!parsed)
    return FailWrap(parsed.error().WithCondition(ErrorCondition::kInvalidInput), fmt::format("{}{}", where, key));
  return std::optional<std::chrono::nanoseconds>(*parsed);
}

// Returns a pointer into the caller's tree, or to a shared empty mapping when the key is missing
// or null, so that callers can look up keys without a null check. The pointer is valid only as
// long as the tree, which is why the decoders copy or move values into their result before
// returning.
Result<const Tree*> ObjectAt(const Tree& object, std::string_view key, std::string_view where) {
  static const Tree kEmpty = Tree::object();
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return &kEmpty;
  if (!it->is_object()) return Failf(ErrorCondition::kInvalidInput, "{}{}: expected a mapping", where, key);
  return &*it;
}

// The list counterpart of ObjectAt, with the same lifetime rule; a missing or null key gives an
// empty list, so loops over it simply do nothing.
Result<const Tree*> ListAt(const Tree& object, std::string_view key, std::string_view where) {
  static const Tree kEmpty = Tree::array();
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return Failf(ErrorCondition::kInvalidInput, "{}{}: expected a list", where, key);
  return &*it;
}

// Shared by both layouts: the payload types.
Result<MarkingConfig> DecodeMarking(const Tree& root) {
  auto marking = ObjectAt(root, "marking", "");
  if (!marking) return Fail(marking.error());
  auto types = ListAt(**marking, "payload_types", "marking.");
  if (!types) return Fail(types.error());
  MarkingConfig result;
  for (const Tree& item : **types) {
    if (!item.is_string())
      return Fail(ErrorCondition::kInvalidInput, "marking.payload_types: expected a list of texts");
    result.payload_types.push_back(item.get<std::string>());
  }
  return result;
}

// Used by both layouts. The section may be absent altogether: the three folders are then empty and
// the timeout takes its default.
Result<LabrixproConfig> DecodeLabrixPro(const Tree& root) {
  auto section = ObjectAt(root, "labrix_pro", "");
  if (!section) return Fail(section.error());
  const Tree& s = **section;
  LabrixproConfig result;
  auto bin = TextAt(s, "bin_folder", "labrix_pro.");
  if (!bin) return Fail(bin.error());
  auto spooler = TextAt(s, "spooler_folder", "labrix_pro.");
  if (!spooler) return Fail(spooler.error());
  auto autoprint = TextAt(s, "autoprint_folder", "labrix_pro.");
  if (!autoprint) return Fail(autoprint.error());
  auto timeout = DurationAt(s, "spooler_projects_timeout", "labrix_pro.");
  if (!timeout) return Fail(timeout.error());
  result.bin_folder = std::move(*bin);
  result.spooler_folder = std::move(*spooler);
  result.auto_print_folder = std::move(*autoprint);
  result.spooler_projects_timeout = timeout->value_or(std::chrono::nanoseconds(0));
  // Zero stands for "not set": a missing timeout and a written "0s" both end up as the default.
  // EncodeMarkingConfig applies the same rule when writing.
  if (result.spooler_projects_timeout.count() == 0) result.spooler_projects_timeout = kDefaultSpoolerProjectsTimeout;
  return result;
}

// Decodes one list entry. The index counts from zero and goes into each error, so a bad name in
// the third entry is reported as "output_devices[2].name: expected a text". with_interval is false
// for the first layout, where a polling_interval key in an entry is ignored rather than checked.
Result<OutputDeviceConfig> DecodeDevice(const Tree& entry, std::size_t index, bool with_interval) {
  const std::string where = fmt::format("output_devices[{}].", index);
  if (!entry.is_object()) return Failf(ErrorCondition::kInvalidInput, "output_devices[{}]: expected a mapping", index);
  OutputDeviceConfig device;
  struct Field {
    const char* key;
    std::string* target;
  };
  // Pairs each key with the member it fills, so that one loop handles all text fields alike. The
  // pointers refer to the local device, so the table must not outlive this call. A new text field
  // needs a row here and a line in EncodeMarkingConfig.
  const Field fields[] = {{"name", &device.name},
                          {"device_id", &device.device_id},
                          {"device_type", &device.device_type},
                          {"serial_number", &device.serial_number},
                          {"host_name", &device.host_name}};
  for (const Field& field : fields) {
    auto text = TextAt(entry, field.key, where);
    if (!text) return Fail(text.error());
    *field.target = std::move(*text);
  }
  if (with_interval) {
    auto interval = DurationAt(entry, "polling_interval", where);
    if (!interval) return Fail(interval.error());
    // Stays empty when the entry has no interval of its own; EncodeMarkingConfig writes that back
    // as null.
    device.polling_interval = *interval;
  }
  return device;
}

// Keeps the order of the list. One bad entry fails the whole list instead of being skipped.
Result<std::vector<OutputDeviceConfig>> DecodeDevices(const Tree& list, bool with_interval) {
  std::vector<OutputDeviceConfig> devices;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto device = DecodeDevice(list[i], i, with_interval);
    if (!device) return Fail(device.error());
    devices.push_back(std::move(*device));
  }
  return devices;
}

// Here output_devices is a mapping with a common interval and the list under configs, whereas in
// the first layout the same key holds the list itself. Reading one layout with the other's decoder
// would therefore fail on the type of that key.
Result<MarkingPrintConfig> DecodeV2(const Tree& root) {
  MarkingPrintConfig config;
  auto enabled = BoolAt(root, "is_enabled", "");
  if (!enabled) return Fail(enabled.error());
  config.is_enabled = *enabled;
  auto marking = DecodeMarking(root);
  if (!marking) return Fail(marking.error());
  config.marking = std::move(*marking);
  auto devices = ObjectAt(root, "output_devices", "");
  if (!devices) return Fail(devices.error());
  auto interval = DurationAt(**devices, "polling_interval", "output_devices.");
  if (!interval) return Fail(interval.error());
  // A missing common interval becomes zero here; kDefaultPollingInterval is applied only by
  // DecodeV1.
  config.output_devices.polling_interval = interval->value_or(std::chrono::nanoseconds(0));
  auto list = ListAt(**devices, "configs", "output_devices.");
  if (!list) return Fail(list.error());
  auto configs = DecodeDevices(**list, true);
  if (!configs) return Fail(configs.error());
  config.output_devices.configs = std::move(*configs);
  auto lxp = DecodeLabrixPro(root);
  if (!lxp) return Fail(lxp.error());
  config.labrix_pro = std::move(*lxp);
  return config;
}

// The first layout: devices directly under output_devices, no switch and
// no intervals. Migration enables the handler with the default interval.
Result<MarkingPrintConfig> DecodeV1(const Tree& root) {
  MarkingPrintConfig config;
  config.is_enabled = true;
  auto marking = DecodeMarking(root);
  if (!marking) return Fail(marking.error());
  config.marking = std::move(*marking);
  config.output_devices.polling_interval = kDefaultPollingInterval;
  auto list = ListAt(root, "output_devices", "");
  if (!list) return Fail(list.error());
  auto configs = DecodeDevices(**list, false);
  if (!configs) return Fail(configs.error());
  config.output_devices.configs = std::move(*configs);
  auto lxp = DecodeLabrixPro(root);
  if (!lxp) return Fail(lxp.error());
  config.labrix_pro = std::move(*lxp);
  return config;
}

// The version as text, so that an unquoted 2 and a quoted "2" select the same layout. An empty
// result means no version was found, which DecodeMarkingConfig takes as the first layout; a
// document that is not a mapping also lands there and is refused by that branch.
std::string VersionText(const Tree& root) {
  if (!root.is_object()) return "";
  const auto it = root.find("version");
  if (it == root.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

Tree DurationValue(std::chrono::nanoseconds d) { return FormatDuration(d); }

// Strips whitespace at both ends and keeps it inside. For " a b " first is 1 and the last kept
// index is 3, so 3 - 1 + 1 = 3 characters remain, "a b". The early return covers text of
// whitespace alone, for which the length could not be computed.
std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1));
}

// Relies on pugixml returning an empty string, not null, for a missing attribute or missing text,
// so each assignment is valid for an incomplete element. No polling interval is set from the list.
OutputDeviceConfig DeviceFromPrinterElement(const pugi::xml_node& printer) {
  OutputDeviceConfig device;
  device.name = printer.child_value();
  device.device_id = printer.attribute("device_id").value();
  device.device_type = printer.attribute("type").value();
  device.serial_number = printer.attribute("serial_num").value();
  const std::string ip = Trim(printer.attribute("ip").value());
  // Joins both attributes into one host text: ip "printhost" and port " 9100 " give
  // "printhost:9100". Without an ip the port is ignored and host_name is left alone, so no bare
  // ":9100" arises.
  if (!ip.empty()) device.host_name = ip + ":" + Trim(printer.attribute("port").value());
  return device;
}

}  // namespace

// name only labels the text in parse errors. The returned flag tells the caller whether the first
// layout was converted; nothing is written back here.
Result<LoadedMarkingConfig> DecodeMarkingConfig(std::string_view text, std::string_view name) {
  auto tree = config::ParseYamlTree(text, name);
  // A text that fails to parse has no version either, so it passes both version checks below and
  // is reported as a V1 error.
  const std::string version = tree ? VersionText(*tree) : std::string();
  if (version == "2") {
    if (!tree->is_object())
      return Fail(ErrorCondition::kInvalidInput, "Error unmarshaling V2 config: document is not a mapping");
    auto config = DecodeV2(*tree);
    if (!config) return FailWrap(config.error(), "Error unmarshaling V2 config");
    return LoadedMarkingConfig{std::move(*config), false};
  }
  // The first layout is recognised by the absence of a version, so any other value ends here, an
  // explicit "1" included.
  if (!version.empty()) return Failf(ErrorCondition::kInvalidInput, "Unknown config version {}", version);
  if (!tree) return FailWrap(tree.error().WithCondition(ErrorCondition::kInvalidInput), "Error unmarshaling V1 config");
  if (!tree->is_object())
    return Fail(ErrorCondition::kInvalidInput, "Error unmarshaling V1 config: document is not a mapping");
  auto config = DecodeV1(*tree);
  if (!config) return FailWrap(config.error(), "Error unmarshaling V1 config");
  return LoadedMarkingConfig{std::move(*config), true};
}

// Must write the keys that DecodeV2 and its helpers read, under the same names and nesting; a key
// changed on one side only would read back as missing, which is not an error.
Result<std::string> EncodeMarkingConfig(const MarkingPrintConfig& config) {
  Tree root = Tree::object();
  root["version"] = "2";
  root["is_enabled"] = config.is_enabled;
  Tree types = Tree::array();
  for (const auto& type : config.marking.payload_types) types.push_back(type);
  root["marking"] = Tree::object();
  root["marking"]["payload_types"] = std::move(types);
  Tree devices = Tree::object();
  devices["polling_interval"] = DurationValue(config.output_devices.polling_interval);
  Tree list = Tree::array();
  for (const auto& device : config.output_devices.configs) {
    Tree entry = Tree::object();
    entry["name"] = device.name;
    entry["device_id"] = device.device_id;
    entry["device_type"] = device.device_type;
    entry["serial_number"] = device.serial_number;
    entry["host_name"] = device.host_name;
    // An unset interval is written as null, which DurationAt reads back as unset; writing the
    // common interval instead would pin the device to it.
    entry["polling_interval"] = device.polling_interval ? DurationValue(*device.polling_interval) : Tree();
    list.push_back(std::move(entry));
  }
  devices["configs"] = std::move(list);
  root["output_devices"] = std::move(devices);
  Tree lxp = Tree::object();
  lxp["bin_folder"] = config.labrix_pro.bin_folder;
  lxp["spooler_folder"] = config.labrix_pro.spooler_folder;
  lxp["autoprint_folder"] = config.labrix_pro.auto_print_folder;
  const auto timeout = config.labrix_pro.spooler_projects_timeout.count() == 0
                           ? kDefaultSpoolerProjectsTimeout
                           : config.labrix_pro.spooler_projects_timeout;
  lxp["spooler_projects_timeout"] = DurationValue(timeout);
  root["labrix_pro"] = std::move(lxp);
  return config::EmitYamlTree(root);
}

Result<LoadedMarkingConfig> YamlConfigLoader::Load(const std::filesystem::path& path) const {
  struct stat st {};
  // Only a missing file is singled out, so that callers can tell it by kNotFound. Other stat
  // failures fall through, and the read below reports its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return Failf(ErrorCondition::kNotFound, "Config file not found: {}", path.string());
  auto text = ReadBoundedFile(path, config::kMaxConfigFileBytes);
  if (!text) return Fail(text.error());
  return DecodeMarkingConfig(*text, path.string());
}

// Encodes the whole text before touching the folder, so an encoding failure leaves the file as it
// was.
Result<> YamlConfigLoader::Save(const MarkingPrintConfig& config, const std::filesystem::path& path) const {
  auto text = EncodeMarkingConfig(config);
  if (!text) return FailWrap(text.error(), "encode marking config");
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path; "." makes the save go to the current folder.
  if (dir.empty()) dir = ".";
  auto fs = util::SafeFS::Open(dir);
  if (!fs) return Fail(fs.error());
  return fs->AtomicWrite(path.filename().string(), *text, 0644);
}

Result<std::vector<OutputDeviceConfig>> YamlConfigLoader::LoadOutputDevicesFromPrintersXML(
    const std::filesystem::path& path) const {
  auto text = ReadBoundedFile(path, kMaxPrintersXmlBytes);
  if (!text) return Fail(text.error());
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(text->data(), text->size(), pugi::parse_default);
  if (!parsed) {
    return Failf(ErrorCondition::kInvalidInput, "read printer list {}: {} at offset {}", path.string(),
                 parsed.description(), parsed.offset);
  }
  const pugi::xml_node root = doc.document_element();
  // For a file of some other kind, looking up "printer" children would just find none and look
  // like an empty list; the check turns that into an error.
  if (std::string_view(root.name()) != "printers") {
    return Failf(ErrorCondition::kInvalidInput, "read printer list {}: root element is <{}>, expected <printers>",
                 path.string(), root.name());
  }
  std::vector<OutputDeviceConfig> devices;
  // Takes direct children of the root only; a printer element nested deeper is not imported. A
  // list without printers gives an empty vector, not an error.
  for (const pugi::xml_node& printer : root.children("printer")) devices.push_back(DeviceFromPrinterElement(printer));
  return devices;
}

}  // namespace korvel::marking
