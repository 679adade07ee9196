#include "support/sbomgen/sbom_generator.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "support/purl.h"

extern char** environ;

namespace korvel::sbomgen {
namespace {

constexpr std::string_view kTreeRoot = "embedded/korvel_agent";
// Copyright files are a few kB to a few hundred kB; a larger one is not one.
constexpr std::uintmax_t kMaxCopyrightBytes = 4 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// One paragraph of a Debian control-style file: fields in order.
struct Paragraph {
  std::vector<std::pair<std::string, std::string>> fields;

  const std::string* Get(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (Lower(k) == Lower(key)) return &v;
    }
    return nullptr;
  }
};

std::vector<Paragraph> ParseParagraphs(std::string_view text) {
  std::vector<Paragraph> paragraphs;
  Paragraph current;
  auto flush = [&] {
    if (!current.fields.empty()) paragraphs.push_back(std::move(current));
    current = Paragraph{};
  };
  for (std::string_view line : Lines(text)) {
    if (Trim(line).empty()) {
      flush();
    } else if (line.front() == '#') {
      continue;
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!current.fields.empty()) {
        current.fields.back().second += "\n";
        current.fields.back().second += Trim(line);
      }
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      current.fields.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    }
  }
  flush();
  return paragraphs;
}

std::string FirstLine(const std::string& value) { return value.substr(0, value.find('\n')); }

// The GNU families carry their version in the name: GPL-2, LGPL-2.1+, ...
std::optional<std::string> GnuSpdxId(std::string_view name) {
  static constexpr std::string_view kFamilies[] = {"AGPL", "LGPL", "GPL", "GFDL"};
  for (std::string_view family : kFamilies) {
    std::string lower_family = Lower(family);
    std::string lower = Lower(name);
    if (!lower.starts_with(lower_family + "-")) continue;
    std::string_view version = name.substr(family.size() + 1);
    bool or_later = !version.empty() && version.back() == '+';
    if (or_later) version.remove_suffix(1);
    // "2", "2.1" or "2.0"; anything else is not a GNU license version.
    bool valid = !version.empty() && std::isdigit(static_cast<unsigned char>(version.front())) &&
                 std::all_of(version.begin(), version.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
    if (!valid) return std::nullopt;
    std::string v(version);
    if (v.find('.') == std::string::npos) v += ".0";
    return fmt::format("{}-{}-{}", family, v, or_later ? "or-later" : "only");
  }
  return std::nullopt;
}

// The exceptions with an SPDX id, by the words Debian files use for them.
std::optional<std::string> SpdxException(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + Lower(w);
  if (joined == "gcc-exception" || joined == "gcc-exception-3.1" || joined == "gcc exception" ||
      joined == "gcc-exception-3.1 exception") {
    return "GCC-exception-3.1";
  }
  if (joined == "classpath exception" || joined == "classpath-exception-2.0") {
    return "Classpath-exception-2.0";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SpdxIdForDebianName(std::string_view name) {
  static const std::map<std::string, std::string> kTable = {
      {"0bsd", "0BSD"},
      {"apache-1.0", "Apache-1.0"},
      {"apache-1.1", "Apache-1.1"},
      {"apache-2.0", "Apache-2.0"},
      {"artistic-2.0", "Artistic-2.0"},
      {"boost-1.0", "BSL-1.0"},
      {"bsd-2-clause", "BSD-2-Clause"},
      {"bsd-3-clause", "BSD-3-Clause"},
      {"bsd-4-clause", "BSD-4-Clause"},
      {"bsd3", "BSD-3-Clause"},
      {"bsl-1.0", "BSL-1.0"},
      {"cc0", "CC0-1.0"},
      {"cc0-1.0", "CC0-1.0"},
      {"curl", "curl"},
      {"epl-1.0", "EPL-1.0"},
      {"epl-2.0", "EPL-2.0"},
      {"expat", "MIT"},
      {"fsfap", "FSFAP"},
      {"fsful", "FSFUL"},
      {"fsfullr", "FSFULLR"},
      {"icu", "ICU"},
      {"isc", "ISC"},
      {"mit", "MIT"},
      {"mit-0", "MIT-0"},
      {"mpl-1.1", "MPL-1.1"},
      {"mpl-2.0", "MPL-2.0"},
      {"ofl-1.1", "OFL-1.1"},
      {"oldap-2.8", "OLDAP-2.8"},
      {"openldap-2.8", "OLDAP-2.8"},
      {"openssl", "OpenSSL"},
      {"psf-2", "PSF-2.0"},
      {"psf-2.0", "PSF-2.0"},
      {"python-2.0", "Python-2.0"},
      {"unicode-dfs-2016", "Unicode-DFS-2016"},
      {"unlicense", "Unlicense"},
      {"wtfpl", "WTFPL"},
      {"x11", "X11"},
      {"zlib", "Zlib"},
  };
  if (auto gnu = GnuSpdxId(name)) return gnu;
  auto it = kTable.find(Lower(name));
  if (it == kTable.end()) return std::nullopt;
  return it->second;
}

std::optional<sbom::LicenseChoice> LicenseFromCopyright(std::string_view copyright) {
  std::vector<Paragraph> paragraphs = ParseParagraphs(copyright);
  if (paragraphs.empty() || paragraphs.front().Get("Format") == nullptr) return std::nullopt;

  const std::string* license = nullptr;
  for (const Paragraph& p : paragraphs) {
    const std::string* files = p.Get("Files");
    if (files == nullptr || p.Get("License") == nullptr) continue;
    std::vector<std::string> patterns = Words(*files);
    if (std::find(patterns.begin(), patterns.end(), "*") != patterns.end()) {
      license = p.Get("License");
      break;
    }
  }
  if (license == nullptr) license = paragraphs.front().Get("License");
  if (license == nullptr) {
    for (const Paragraph& p : paragraphs) {
      if (p.Get("Files") != nullptr && p.Get("License") != nullptr) {
        license = p.Get("License");
        break;
      }
    }
  }
  if (license == nullptr) return std::nullopt;
  std::string expression(Trim(FirstLine(*license)));
  if (expression.empty()) return std::nullopt;

  auto by_name = [&expression] {
    sbom::LicenseChoice choice;
    choice.license = sbom::License{"", expression, std::nullopt};
    return choice;
  };
  // Commas group with a precedence of their own in these files; such an
  // expression is kept as written rather than risk a wrong translation.
  if (expression.find(',') != std::string::npos) return by_name();

  std::vector<std::string> words = Words(expression);
  std::string spdx;
  bool compound = false;
  for (std::size_t i = 0; i < words.size();) {
    std::optional<std::string> id = SpdxIdForDebianName(words[i]);
    if (!id) return by_name();
    spdx += *id;
    ++i;
    if (i < words.size() && Lower(words[i]) == "with") {
      std::vector<std::string> exception_words;
      for (++i; i < words.size() && Lower(words[i]) != "or" && Lower(words[i]) != "and"; ++i) {
        exception_words.push_back(words[i]);
      }
      std::optional<std::string> exception = SpdxException(exception_words);
      if (!exception) return by_name();
      spdx += " WITH " + *exception;
      compound = true;
    }
    if (i == words.size()) break;
    std::string op = Lower(words[i]);
    if ((op != "or" && op != "and") || i + 1 == words.size()) return by_name();
    spdx += op == "or" ? " OR " : " AND ";
    compound = true;
    ++i;
  }
  sbom::LicenseChoice choice;
  if (compound) {
    choice.expression = spdx;
  } else {
    choice.license = sbom::License{spdx, "", std::nullopt};
  }
  return choice;
}

Result<std::vector<std::string>> ParseLddOutput(std::string_view output) {
  std::vector<std::string> paths;
  for (std::string_view raw : Lines(output)) {
    std::string_view line = Trim(raw);
    if (line.empty()) continue;
    if (line.find("not a dynamic executable") != std::string_view::npos ||
        line.find("statically linked") != std::string_view::npos) {
      continue;
    }
    std::string_view target = line;
    if (std::size_t arrow = line.find(" => "); arrow != std::string_view::npos) {
      target = Trim(line.substr(arrow + 4));
      if (target.starts_with("not found")) {
        return Failf("library {} is not found by the dynamic loader", Trim(line.substr(0, arrow)));
      }
    }
    // Drop the load address: "path (0x...)".
    if (std::size_t paren = target.rfind(" ("); paren != std::string_view::npos) {
      target = Trim(target.substr(0, paren));
    }
    // The vDSO and other entries without a file have no path.
    if (!target.starts_with("/")) continue;
    paths.emplace_back(target);
  }
  return paths;
}

std::map<std::string, std::string> ParseDpkgSearchOutput(std::string_view output) {
  std::map<std::string, std::string> owners;
  for (std::string_view raw : Lines(output)) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.starts_with("diversion by ")) continue;
    std::size_t sep = line.find(": /");
    if (sep == std::string_view::npos) continue;
    std::string_view packages = line.substr(0, sep);
    std::string path(Trim(line.substr(sep + 2)));
    std::string first(Trim(packages.substr(0, packages.find(','))));
    if (!first.empty()) owners.emplace(std::move(path), std::move(first));
  }
  return owners;
}

std::vector<std::string> DpkgCandidatePaths(const std::string& path) {
  std::vector<std::string> candidates;
  auto add = [&candidates](const std::string& p) {
    if (std::find(candidates.begin(), candidates.end(), p) == candidates.end()) {
      candidates.push_back(p);
    }
  };
  auto add_with_twin = [&add](const std::string& p) {
    add(p);
    if (p.starts_with("/usr/")) {
      add(p.substr(4));
    } else {
      add("/usr" + p);
    }
  };
  add_with_twin(path);
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (!ec) add_with_twin(resolved.string());
  return candidates;
}

std::string PackageName(std::string_view qualified) { return std::string(qualified.substr(0, qualified.find(':'))); }

sbom::Component ComponentFor(const Package& package) {
  sbom::PackageURL purl{"deb", "debian", package.name, package.version, {}, ""};
  sbom::Component c;
  c.type = "library";
  c.name = package.name;
  c.version = package.version;
  c.purl = purl.ToString();
  c.bom_ref = c.purl;
  if (package.copyright) {
    if (auto license = LicenseFromCopyright(*package.copyright)) {
      c.evidence = sbom::Evidence{std::vector<sbom::LicenseChoice>{*license}};
    }
  }
  return c;
}

std::vector<GeneratedFile> EmbeddedFilesFor(const std::vector<Package>& packages) {
  sbom::Bom bom;
  sbom::Component self;
  self.type = "application";
  self.name = "korvel";
  bom.metadata_component = self;
  bom.components = std::vector<sbom::Component>{};
  std::vector<GeneratedFile> files;
  for (const Package& package : packages) {
    bom.components->push_back(ComponentFor(package));
    if (package.copyright) {
      files.push_back({fmt::format("{}/licenses/debian/{}/LICENSE", kTreeRoot, package.name), *package.copyright});
    }
  }
  files.push_back({fmt::format("{}/sbom.json", kTreeRoot), sbom::EncodeBom(bom)});
  std::sort(files.begin(), files.end(), [](const GeneratedFile& a, const GeneratedFile& b) { return a.path < b.path; });
  return files;
}

std::string CppStringLiteral(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    switch (bytes[i]) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '?': out += "\\?"; break;  // no trigraph can ever form
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          // Always three octal digits: the next character can never extend it.
          out += fmt::format("\\{:03o}", byte);
        } else {
          out.push_back(bytes[i]);
        }
    }
    if (bytes[i] == '\n' && i + 1 < bytes.size()) {
      out += "\"\n    \"";
    }
  }
  out += "\"";
  return out;
}

std::string EmbeddedSource(const std::vector<GeneratedFile>& files) {
  std::string out =
      "// Generated by korvel_sbomgen from the libraries the korvel executable loads.\n"
      "// Do not edit: the build rewrites it.\n"
      "#include <string_view>\n\n"
      "#include \"support/embedded_tree.h\"\n\n"
      "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
      "namespace {\n\n"
      "using namespace std::string_view_literals;\n\n";
  // Packages built from one source share one copyright file: each distinct
  // text is stored once.
  std::map<std::string_view, std::size_t> text_index;
  std::vector<std::size_t> file_text;
  for (const GeneratedFile& file : files) {
    auto [it, inserted] = text_index.emplace(file.content, text_index.size());
    if (inserted) {
      out += fmt::format("constexpr std::string_view kText{} =\n    {}sv;\n\n", it->second,
                         CppStringLiteral(file.content));
    }
    file_text.push_back(it->second);
  }
  out += "const korvel::sbom::EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += fmt::format("  {{{}sv, kText{}}},\n", CppStringLiteral(files[i].path), file_text[i]);
  }
  if (files.empty()) out += "  {\"\"sv, \"\"sv},\n";
  out +=
      "};\n\n"
      "struct Registrar {\n"
      "  Registrar() { korvel::sbom::RegisterEmbeddedFiles(kFiles); }\n"
      "};\n"
      "[[maybe_unused]] const Registrar kRegistrar;\n\n"
      "}  // namespace\n";
  return out;
}

RevisionState ParseRevisionState(std::string_view text) {
  RevisionState state;
  for (std::string_view line : Lines(text)) {
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (key == "release") state.release = value;
    if (key == "commit") state.commit = value;
    if (key == "dirty") state.dirty = value;
    if (key == "checkout") state.checkout = !value.empty();
  }
  return state;
}

std::string BasicUtcTime(long long unix_seconds) {
  using namespace std::chrono;
  sys_seconds t{seconds{unix_seconds}};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{t - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string BuildConstantsSource(const RevisionState& state, std::string_view build_time) {
  RevisionState s = state;
  std::string time(build_time);
  if (!s.checkout) {
    s = RevisionState{};
    time.clear();
  }
  return fmt::format(
      "// Generated by korvel_sbomgen: the build constants of this executable.\n"
      "// Do not edit: the build rewrites it.\n"
      "#include \"support/build_constants.h\"\n\n"
      "namespace {{\n\n"
      "struct Registrar {{\n"
      "  Registrar() {{\n"
      "    korvel::version::SetBuildConstants({{\n"
      "        {},\n        {},\n        {},\n        {}}});\n"
      "  }}\n"
      "}};\n"
      "[[maybe_unused]] const Registrar kRegistrar;\n\n"
      "}}  // namespace\n",
      CppStringLiteral(s.release), CppStringLiteral(s.commit), CppStringLiteral(s.dirty), CppStringLiteral(time));
}

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no program to run");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Fail(Error::FromErrno(rc, "run " + argv[0]));
  }
  ProcessResult result;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "wait for " + argv[0]));
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Result<std::vector<std::string>> LoadedLibraries(const std::string& binary) {
  Result<ProcessResult> ldd = RunProcess({"ldd", binary});
  if (!ldd) return Fail(ldd.error());
  if (ldd->exit_status != 0 && ldd->out.find("not a dynamic executable") == std::string::npos) {
    return Failf("ldd {} failed with status {}", binary, ldd->exit_status);
  }
  Result<std::vector<std::string>> paths = ParseLddOutput(ldd->out);
  if (!paths) return FailWrap(paths.error(), "ldd " + binary);
  std::sort(paths->begin(), paths->end());
  paths->erase(std::unique(paths->begin(), paths->end()), paths->end());
  return paths;
}

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
         c == '-' || c == '.';
}

// "", ".4", ".1.2.3": dots each followed by digits.
bool IsVersionSuffix(std::string_view version) {
  while (!version.empty()) {
    if (version.front() != '.') return false;
    version.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < version.size() && version[digits] >= '0' && version[digits] <= '9') ++digits;
    if (digits == 0) return false;
    version.remove_prefix(digits);
  }
  return true;
}

// "lib<name>.so" with an optional version: "libz.so", "libcurl.so.4".
bool IsLibraryName(std::string_view text) {
  constexpr std::size_t kMaxName = 128;
  if (text.size() > kMaxName || !text.starts_with("lib")) return false;
  if (!std::all_of(text.begin(), text.end(), IsNameChar)) return false;
  for (std::size_t so = text.find(".so", 4); so != std::string_view::npos; so = text.find(".so", so + 1)) {
    if (IsVersionSuffix(text.substr(so + 3))) return true;
  }
  return false;
}

// The allocated, non-executable sections of an ELF file (where string
// literals live), or nullopt when the bytes are not a 64-bit ELF file.
std::optional<std::vector<std::string_view>> DataSections(std::string_view file) {
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  std::vector<std::string_view> sections;
  if (header.e_shentsize != sizeof(Elf64_Shdr)) return sections;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const std::uint64_t at = header.e_shoff + i * sizeof(Elf64_Shdr);
    if (at > file.size() || file.size() - at < sizeof(Elf64_Shdr)) break;
    Elf64_Shdr section;
    std::memcpy(&section, file.data() + at, sizeof section);
    if (section.sh_type != SHT_PROGBITS || (section.sh_flags & SHF_ALLOC) == 0 ||
        (section.sh_flags & SHF_EXECINSTR) != 0) {
      continue;
    }
    if (section.sh_offset > file.size() || file.size() - section.sh_offset < section.sh_size) continue;
    sections.push_back(file.substr(section.sh_offset, section.sh_size));
  }
  return sections;
}

}  // namespace

std::vector<std::string> LibraryNamesIn(std::string_view bytes) {
  std::vector<std::string> names;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) break;  // not NUL-terminated: no C string
    std::string_view text = bytes.substr(0, end);
    // A literal may directly follow other data rather than another string's
    // NUL: the name is the run of name characters at the end, unless printable
    // text leads into it ("cannot load libfoo.so.1" names nothing).
    std::size_t start = text.size();
    while (start > 0 && IsNameChar(text[start - 1])) --start;
    const auto before = start > 0 ? static_cast<unsigned char>(text[start - 1]) : 0u;
    const bool led_by_text = before >= 0x20 && before < 0x7f;
    text.remove_prefix(start);
    if (!led_by_text && IsLibraryName(text) && std::find(names.begin(), names.end(), text) == names.end()) {
      names.emplace_back(text);
    }
    bytes.remove_prefix(end + 1);
  }
  return names;
}

Result<std::vector<std::string>> RunTimeLibraryNames(const std::string& binary) {
  std::ifstream in(binary, std::ios::binary);
  if (!in) return Failf("read {}: cannot open it", binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Failf("read {}: read error", binary);
  const std::string file = content.str();
  const auto sections = DataSections(file);
  if (!sections) return LibraryNamesIn(file);
  std::vector<std::string> names;
  for (std::string_view section : *sections) {
    for (std::string& name : LibraryNamesIn(section)) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

Result<std::string> ResolveLibrary(const std::string& name) {
  // Opened for good: libraries such as GLib cannot be unloaded, and this
  // program ends soon anyway.
  void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return Failf("library {} is not found by the dynamic loader: {}", name, reason == nullptr ? "unknown" : reason);
  }
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
      map->l_name[0] != '/') {
    return Failf("library {}: the dynamic loader does not say where it found it", name);
  }
  return std::string(map->l_name);
}

Result<std::vector<std::string>> AllLoadedLibraries(const std::string& binary) {
  Result<std::vector<std::string>> libraries = LoadedLibraries(binary);
  if (!libraries) return Fail(libraries.error());
  Result<std::vector<std::string>> names = RunTimeLibraryNames(binary);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    Result<std::string> path = ResolveLibrary(name);
    if (!path) return FailWrap(path.error(), "libraries opened at run time by " + binary);
    Result<std::vector<std::string>> chain = LoadedLibraries(*path);
    if (!chain) return Fail(chain.error());
    libraries->push_back(*path);
    libraries->insert(libraries->end(), chain->begin(), chain->end());
  }
  std::sort(libraries->begin(), libraries->end());
  libraries->erase(std::unique(libraries->begin(), libraries->end()), libraries->end());
  return libraries;
}

Result<std::vector<Package>> DiscoverPackages(const std::string& binary, std::vector<std::string>* unowned) {
  Result<std::vector<std::string>> libraries = AllLoadedLibraries(binary);
  if (!libraries) return Fail(libraries.error());

  std::vector<std::vector<std::string>> candidates;
  std::vector<std::string> query = {"dpkg-query", "-S"};
  for (const std::string& library : *libraries) {
    candidates.push_back(DpkgCandidatePaths(library));
    query.insert(query.end(), candidates.back().begin(), candidates.back().end());
  }
  std::map<std::string, std::string> owners;
  if (!libraries->empty()) {
    // Status 1 only says that some of the candidate paths are unknown.
    Result<ProcessResult> search = RunProcess(query);
    if (!search) return Fail(search.error());
    if (search->exit_status > 1) {
      return Failf("dpkg-query -S failed with status {}", search->exit_status);
    }
    owners = ParseDpkgSearchOutput(search->out);
  }

  std::set<std::string> qualified;
  for (std::size_t i = 0; i < libraries->size(); ++i) {
    bool found = false;
    for (const std::string& path : candidates[i]) {
      if (auto it = owners.find(path); it != owners.end()) {
        qualified.insert(it->second);
        found = true;
        break;
      }
    }
    if (!found && unowned != nullptr) unowned->push_back((*libraries)[i]);
  }

  std::vector<Package> packages;
  if (qualified.empty()) return packages;
  std::vector<std::string> versions_query = {"dpkg-query", "-W", "-f=${binary:Package}\\t${Version}\\n"};
  versions_query.insert(versions_query.end(), qualified.begin(), qualified.end());
  Result<ProcessResult> versions = RunProcess(versions_query);
  if (!versions) return Fail(versions.error());
  if (versions->exit_status != 0) {
    return Failf("dpkg-query -W failed with status {}", versions->exit_status);
  }
  std::map<std::string, std::string> version_of;
  for (std::string_view line : Lines(versions->out)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    version_of.emplace(PackageName(line.substr(0, tab)), std::string(Trim(line.substr(tab + 1))));
  }

  for (const std::string& q : qualified) {
    Package p;
    p.qualified = q;
    p.name = PackageName(q);
    auto v = version_of.find(p.name);
    if (v == version_of.end()) return Failf("no version known for package {}", q);
    p.version = v->second;
    std::filesystem::path copyright = "/usr/share/doc/" + p.name + "/copyright";
    std::error_code ec;
    auto size = std::filesystem::file_size(copyright, ec);
    if (!ec && size <= kMaxCopyrightBytes) {
      std::ifstream in(copyright, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (in.good() || in.eof()) p.copyright = text.str();
    }
    packages.push_back(std::move(p));
  }
  std::sort(packages.begin(), packages.end(), [](const Package& a, const Package& b) { return a.name < b.name; });
  packages.erase(std::unique(packages.begin(), packages.end(),
                             [](const Package& a, const Package& b) { return a.name == b.name; }),
                 packages.end());
  return packages;
}

}  // namespace korvel::sbomgen
