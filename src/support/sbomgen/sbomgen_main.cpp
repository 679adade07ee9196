// korvel_sbomgen: the build step that embeds the bill of materials.
//
//   korvel_sbomgen generate --binary <exe> --source <out.cpp> --json <out.json>
//     Resolves the libraries <exe> loads, at start and those it opens at run
//     time with their own dependencies, to Debian packages and writes the
//     C++ source that embeds the CycloneDX document and the copyright files
//     (and the document alone, for inspection). Files are rewritten only when
//     their content changes, so an unchanged list costs no recompilation.
//
//   korvel_sbomgen constants --state <git_state.txt> --source <out.cpp>
//     Writes the C++ source of the build constants: the revision state
//     recorded by git_state.cmake and the current time (SOURCE_DATE_EPOCH
//     when set, for reproducible builds).
//
//   korvel_sbomgen verify --binary <exe> --reference <exe>
//     Fails when <exe> loads a library, at start or at run time, that the
//     reference does not: the SBOM was taken from the reference, so it must
//     cover the binary.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "support/sbomgen/sbom_generator.h"

namespace {

using korvel::Result;

std::map<std::string, std::string> Options(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  return options;
}

// Writes only a changed content, through a temporary file and a rename.
bool WriteIfChanged(const std::string& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == content) return true;
    }
  }
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
      std::cerr << "korvel_sbomgen: cannot write " << temp << "\n";
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::cerr << "korvel_sbomgen: cannot write " << path << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}

int Generate(std::map<std::string, std::string> options) {
  const std::string& binary = options["--binary"];
  const std::string& source = options["--source"];
  if (binary.empty() || source.empty()) {
    std::cerr << "korvel_sbomgen generate: --binary and --source are required\n";
    return 2;
  }
  std::vector<std::string> unowned;
  Result<std::vector<korvel::sbomgen::Package>> packages = korvel::sbomgen::DiscoverPackages(binary, &unowned);
  if (!packages) {
    std::cerr << "korvel_sbomgen: " << packages.error().Text() << "\n";
    return 1;
  }
  for (const std::string& library : unowned) {
    std::cerr << "korvel_sbomgen: warning: no Debian package owns " << library
              << "; it is not in the bill of materials\n";
  }
  std::vector<korvel::sbomgen::GeneratedFile> files = korvel::sbomgen::EmbeddedFilesFor(*packages);
  if (!options["--json"].empty()) {
    for (const auto& file : files) {
      if (file.path.ends_with("/sbom.json") && !WriteIfChanged(options["--json"], file.content)) {
        return 1;
      }
    }
  }
  return WriteIfChanged(source, korvel::sbomgen::EmbeddedSource(files)) ? 0 : 1;
}

int Constants(std::map<std::string, std::string> options) {
  const std::string& state_path = options["--state"];
  const std::string& source = options["--source"];
  if (state_path.empty() || source.empty()) {
    std::cerr << "korvel_sbomgen constants: --state and --source are required\n";
    return 2;
  }
  std::ifstream in(state_path);
  if (!in) {
    std::cerr << "korvel_sbomgen: cannot read " << state_path << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    char* end = nullptr;
    long long value = std::strtoll(epoch, &end, 10);
    if (end != nullptr && *end == '\0') now = value;
  }
  std::string content = korvel::sbomgen::BuildConstantsSource(korvel::sbomgen::ParseRevisionState(text.str()),
                                                              korvel::sbomgen::BasicUtcTime(now));
  return WriteIfChanged(source, content) ? 0 : 1;
}

int Verify(std::map<std::string, std::string> options) {
  const std::string& binary = options["--binary"];
  const std::string& reference = options["--reference"];
  if (binary.empty() || reference.empty()) {
    std::cerr << "korvel_sbomgen verify: --binary and --reference are required\n";
    return 2;
  }
  auto got = korvel::sbomgen::AllLoadedLibraries(binary);
  auto want = korvel::sbomgen::AllLoadedLibraries(reference);
  if (!got || !want) {
    std::cerr << "korvel_sbomgen: " << (!got ? got.error() : want.error()).Text() << "\n";
    return 1;
  }
  // The reference links every library directly, so it may load more: the
  // libraries the binary defers until first use. Anything the binary loads,
  // at start or when it opens a library at run time, must be among the
  // reference's, or the bill of materials misses it.
  std::vector<std::string> missing;
  for (const auto& lib : *got) {
    if (std::find(want->begin(), want->end(), lib) == want->end()) missing.push_back(lib);
  }
  if (missing.empty()) return 0;
  std::cerr << "korvel_sbomgen: " << binary << " loads libraries that " << reference
            << ", from which its bill of materials was made, does not:\n";
  for (const auto& lib : missing) std::cerr << "  " << lib << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate") return Generate(Options(argc, argv));
  if (mode == "constants") return Constants(Options(argc, argv));
  if (mode == "verify") return Verify(Options(argc, argv));
  std::cerr << "usage: korvel_sbomgen generate --binary <exe> --source <out.cpp> [--json <out.json>]\n"
               "       korvel_sbomgen constants --state <git_state.txt> --source <out.cpp>\n"
               "       korvel_sbomgen verify --binary <exe> --reference <exe>\n";
  return 2;
}
