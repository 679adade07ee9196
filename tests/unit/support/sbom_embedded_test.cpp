// Checks the bill of materials inside the built korvel executable against
// what the system says about that executable: the packages that own the
// libraries the dynamic loader resolves for it. korvel may defer some
// libraries until first use; the reference executable (the same link without
// the bill of materials, with every library linked directly) shows those
// too, and the libraries korvel opens at run time come with the libraries
// they load in turn. Deliberately independent of the generator's own code.
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string text;
};

Output RunCommand(const std::string& command) {
  Output out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  int status = ::pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class EmbeddedSbomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("KORVEL_BINARY");
    if (binary == nullptr || *binary == '\0') GTEST_SKIP() << "KORVEL_BINARY is not set";
    binary_ = binary;
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    const char* reference = std::getenv("KORVEL_SBOM_REFERENCE");
    reference_ = reference != nullptr && *reference != '\0' ? reference : binary_;
    ASSERT_TRUE(fs::exists(reference_)) << reference_;
  }

  // The paths of the libraries `ldd` resolves for a binary or library.
  static std::vector<std::string> LddPaths(const std::string& binary) {
    Output ldd = RunCommand("ldd " + ShellQuote(binary));
    EXPECT_EQ(ldd.status, 0) << ldd.text;
    std::vector<std::string> paths;
    for (const std::string& line : Lines(ldd.text)) {
      std::size_t start = line.find('/');
      if (start == std::string::npos) continue;  // the vDSO has no file
      paths.push_back(line.substr(start, line.find(" (", start) - start));
    }
    return paths;
  }

  // The Debian packages owning the given library files.
  static std::set<std::string> PackagesOwning(const std::vector<std::string>& paths) {
    std::vector<std::vector<std::string>> candidates;
    for (const std::string& path : paths) {
      // dpkg may know the library under the other half of the merged /usr,
      // or by the file its symbolic link names.
      std::vector<std::string> names;
      for (std::string p : {path, fs::canonical(path).string()}) {
        names.push_back(p);
        names.push_back(p.starts_with("/usr/") ? p.substr(4) : "/usr" + p);
      }
      candidates.push_back(names);
    }
    std::string query = "dpkg-query -S";
    for (const auto& names : candidates) {
      for (const auto& name : names) query += " " + ShellQuote(name);
    }
    Output search = RunCommand(query + " 2>/dev/null");
    std::map<std::string, std::string> owner;
    for (const std::string& line : Lines(search.text)) {
      std::size_t sep = line.find(": /");
      if (sep == std::string::npos || line.starts_with("diversion")) continue;
      std::string package = line.substr(0, line.find_first_of(":,"));
      owner.emplace(line.substr(sep + 2), package);
    }
    std::set<std::string> packages;
    for (const auto& names : candidates) {
      for (const auto& name : names) {
        if (auto it = owner.find(name); it != owner.end()) {
          packages.insert(it->second);
          break;
        }
      }
    }
    return packages;
  }

  // The Debian packages owning the libraries `ldd` resolves for a binary.
  static std::set<std::string> PackagesFromLdd(const std::string& binary) { return PackagesOwning(LddPaths(binary)); }

  // The file the dynamic loader opens for a library name.
  static std::string LoaderPath(const char* name) {
    void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << name << ": " << ::dlerror();
    link_map* map = nullptr;
    if (handle == nullptr || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
    return map->l_name;
  }

  // The packages of a library korvel opens at run time, with its chain.
  static std::set<std::string> RunTimePackages(const char* name) {
    const std::string path = LoaderPath(name);
    if (path.empty()) return {};
    std::vector<std::string> paths = LddPaths(path);
    paths.push_back(path);
    return PackagesOwning(paths);
  }

  // The component names `korvel sbom --short` lists.
  std::set<std::string> ListedComponents() const {
    Output sbom = RunCommand("NO_COLOR=1 " + ShellQuote(binary_) + " sbom --short");
    EXPECT_EQ(sbom.status, 0) << sbom.text;
    std::vector<std::string> lines = Lines(sbom.text);
    std::set<std::string> names;
    bool in_list = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "This software is relying on the following Open Source Software components") {
        in_list = true;
        ++i;  // the empty line after the header
        continue;
      }
      if (in_list) names.insert(lines[i].substr(0, lines[i].find(' ')));
    }
    EXPECT_TRUE(in_list) << sbom.text;
    return names;
  }

  std::string binary_;
  std::string reference_;
};

// What korvel opens with dlopen on first use: the HTTP client and the
// Secret Service backend.
constexpr const char* kRunTimeLibraries[] = {"libcurl.so.4", "libsecret-1.so.0"};

TEST_F(EmbeddedSbomTest, ListsExactlyThePackagesOfTheLoadedLibraries) {
  std::set<std::string> expected = PackagesFromLdd(reference_);
  for (const char* name : kRunTimeLibraries) expected.merge(RunTimePackages(name));
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(expected.contains("libc6"));
  std::set<std::string> listed = ListedComponents();
  EXPECT_EQ(listed, expected);
  // Whatever korvel itself loads at start is covered.
  for (const std::string& package : PackagesFromLdd(binary_)) {
    EXPECT_TRUE(listed.contains(package)) << package;
  }
}

// An operator's vulnerability scan of the list must see the libraries
// loaded on first use and everything they pull in, not just those linked.
TEST_F(EmbeddedSbomTest, ListsTheRunTimeLibrariesWithTheirChains) {
  const std::set<std::string> listed = ListedComponents();
  for (const char* name : kRunTimeLibraries) {
    SCOPED_TRACE(name);
    const std::set<std::string> chain = RunTimePackages(name);
    EXPECT_GT(chain.size(), 1u) << "a library and at least one of its dependencies";
    for (const std::string& package : chain) EXPECT_TRUE(listed.contains(package)) << package;
  }
  // The owners themselves, by name, and a few links of their chains.
  for (const char* package :
       {"libcurl4", "libsecret-1-0", "libglib2.0-0", "libnghttp2-14", "libssh2-1", "libgssapi-krb5-2", "libidn2-0"}) {
    EXPECT_TRUE(listed.contains(package)) << package;
  }
}

TEST_F(EmbeddedSbomTest, ShortFormStartsWithTheDividerAndHasNoTexts) {
  Output sbom = RunCommand("NO_COLOR=1 " + ShellQuote(binary_) + " sbom --short");
  ASSERT_EQ(sbom.status, 0);
  std::vector<std::string> lines = Lines(sbom.text);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Korvel Software Bill of Materials--------------------------------");
  EXPECT_EQ(lines[2], "This software is relying on the following Open Source Software components");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(sbom.text.find("Copyright"), std::string::npos);
  EXPECT_EQ(sbom.text.find("korvel"), std::string::npos);
}

TEST_F(EmbeddedSbomTest, LongFormCarriesEachPackagesCopyrightFile) {
  Output sbom = RunCommand("NO_COLOR=1 " + ShellQuote(binary_) + " sbom");
  ASSERT_EQ(sbom.status, 0);
  for (const std::string& package : PackagesFromLdd(reference_)) {
    SCOPED_TRACE(package);
    fs::path copyright = "/usr/share/doc/" + package + "/copyright";
    if (!fs::exists(copyright)) continue;
    std::ifstream in(copyright, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string divider = package;
    if (divider.size() < 65) divider.append(65 - divider.size(), '-');
    std::size_t at = sbom.text.find("\n" + divider + "\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(sbom.text.find(text.str(), at), std::string::npos);
  }
}

TEST_F(EmbeddedSbomTest, VersionIsOneLine) {
  Output version = RunCommand(ShellQuote(binary_) + " version");
  ASSERT_EQ(version.status, 0);
  std::vector<std::string> lines = Lines(version.text);
  ASSERT_EQ(lines.size(), 1u) << version.text;
  EXPECT_FALSE(lines[0].empty());
  EXPECT_EQ(lines[0].find(' '), std::string::npos);
}

}  // namespace
