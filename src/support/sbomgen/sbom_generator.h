// Build-time generation of the embedded bill of materials: from the shared
// libraries an executable loads (as the dynamic loader resolves them) to the
// Debian packages that own them, their versions and license evidence, and
// finally to a C++ source that embeds the CycloneDX document and the
// packages' copyright files. Runs inside the build only (korvel_sbomgen);
// single-threaded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "support/cyclonedx.h"

namespace korvel::sbomgen {

// The paths of the libraries in `ldd` output, in order, without the vDSO.
// A library the loader cannot find is an error.
Result<std::vector<std::string>> ParseLddOutput(std::string_view output);

// The owning package ("libc6:amd64") of each path in `dpkg -S` output.
// Diversion lines are skipped; of several owners the first is taken.
std::map<std::string, std::string> ParseDpkgSearchOutput(std::string_view output);

// The paths under which dpkg may know a loaded library: the path itself,
// its twin across the merged /usr (/lib/x <-> /usr/lib/x) and the same for
// the resolved symbolic link target.
std::vector<std::string> DpkgCandidatePaths(const std::string& path);

// "libc6:amd64" -> "libc6".
std::string PackageName(std::string_view qualified);

// The license evidence of a Debian copyright file: for a machine-readable
// (DEP-5) file the license of the "Files: *" paragraph (else of the header,
// else of the first files paragraph) as an SPDX id, an SPDX expression, or
// a license name when it has no SPDX form; nullopt for a file in free form,
// whose license cannot be told reliably.
std::optional<sbom::LicenseChoice> LicenseFromCopyright(std::string_view copyright);

// The SPDX id of one Debian license short name ("GPL-2+" ->
// "GPL-2.0-or-later", "Expat" -> "MIT"); nullopt when it has none.
std::optional<std::string> SpdxIdForDebianName(std::string_view name);

struct Package {
  std::string qualified;  // "libc6:amd64", as dpkg names it
  std::string name;       // "libc6"
  std::string version;
  std::optional<std::string> copyright;  // /usr/share/doc/<name>/copyright
};

// The component of a package: bom-ref and purl pkg:deb/debian/<name>@<version>,
// license evidence from its copyright file.
sbom::Component ComponentFor(const Package& package);

struct GeneratedFile {
  std::string path;
  std::string content;
};

// The embedded tree of a package list: the document at
// embedded/korvel_agent/sbom.json and each copyright file at
// embedded/korvel_agent/licenses/debian/<name>/LICENSE.
std::vector<GeneratedFile> EmbeddedFilesFor(const std::vector<Package>& packages);

// A C++ source that registers `files` as the executable's embedded tree.
std::string EmbeddedSource(const std::vector<GeneratedFile>& files);

// A C++ string literal (adjacent pieces, one per line) for any bytes.
std::string CppStringLiteral(std::string_view bytes);

// The revision state recorded by git_state.cmake ("key=value" lines).
struct RevisionState {
  std::string release;
  std::string commit;
  std::string dirty;
  bool checkout = false;
};
RevisionState ParseRevisionState(std::string_view text);

// The build time stamp "20261215T112233Z" of `unix_seconds` (UTC).
std::string BasicUtcTime(long long unix_seconds);

// A C++ source that installs the build constants. Outside a checkout all of
// them stay empty, the build time included.
std::string BuildConstantsSource(const RevisionState& state, std::string_view build_time);

// Runs a program and returns its standard output (standard error is
// discarded) and exit status.
struct ProcessResult {
  int exit_status = -1;
  std::string out;
};
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv);

// The whole discovery: the libraries `binary` loads at start and at run
// time (AllLoadedLibraries), dpkg for owners and versions, the copyright
// files. Libraries that no package owns are reported in `unowned` and left
// out.
Result<std::vector<Package>> DiscoverPackages(const std::string& binary, std::vector<std::string>* unowned);

// The resolved library paths of a binary or shared library (ldd), sorted.
Result<std::vector<std::string>> LoadedLibraries(const std::string& binary);

// The library names in a block of read-only data: the NUL-terminated strings
// that are a whole shared-library name ("libcurl.so.4"), also where other
// data rather than a NUL comes before them, in order, unique. A name the
// program opens with dlopen is such a string; text that mentions a library
// is not.
std::vector<std::string> LibraryNamesIn(std::string_view bytes);

// The names of the libraries `binary` opens at run time: LibraryNamesIn its
// allocated, non-executable data sections (the whole file when it is not an
// ELF file).
Result<std::vector<std::string>> RunTimeLibraryNames(const std::string& binary);

// The path the dynamic loader gives `name` when this process opens it
// (search path, cache and all), as the executable's own dlopen would.
Result<std::string> ResolveLibrary(const std::string& name);

// Everything `binary` may load: the libraries ldd resolves for it, and each
// library it opens at run time with the libraries that one loads; sorted.
Result<std::vector<std::string>> AllLoadedLibraries(const std::string& binary);

}  // namespace korvel::sbomgen
