// The marking application's printer list: the import reads a file, so each
// input is written to one file of a private folder and imported from there.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "marking/yaml_config_loader.h"

namespace {

// The private folder lives as long as the process and is removed at exit.
struct PrintersFolder {
  std::filesystem::path file;
  PrintersFolder() {
    std::string dir = (std::filesystem::temp_directory_path() / "korvel-printers-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    file = std::filesystem::path(dir) / korvel::marking::kPrintersXmlFileName;
  }
  ~PrintersFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(file.parent_path(), ignored);
  }
};

const std::filesystem::path& PrintersFile() {
  static const PrintersFolder folder;
  return folder.file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  {
    std::ofstream out(PrintersFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  (void)korvel::marking::YamlConfigLoader{}.LoadOutputDevicesFromPrintersXML(PrintersFile());
  return 0;
}
