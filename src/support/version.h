// The version of the agent: the one-line version string of `korvel version`
// and of the start-up banner, made of the release (build constant or the
// newest changelog heading), the short source revision and the build time.
// Stateless functions over the build constants; callable from any thread.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace korvel::version {

// The components known to changelog discovery.
inline constexpr std::string_view kKorvelAgent = "korvel-agent";
inline constexpr std::string_view kKorvelCentral = "korvel-central";
inline constexpr std::string_view kKorvelControllerClient = "korvel-controller-client";

// The changelog of a component, relative to the working directory; nullopt
// for an unknown component.
std::optional<std::string_view> ChangelogPath(std::string_view component);

// Holds the release version of one component.
class VersionProvider {
 public:
  explicit VersionProvider(std::string version) : version_(std::move(version)) {}

  const std::string& Version() const { return version_; }

  // The version string: release, then "-" and the first 7 characters of the
  // commit (with ".dirty" for a tree with local changes), then "-" and the
  // build time; parts that are empty are left out. Never fails.
  std::string Release() const;

 private:
  std::string version_;
};

// Version = the release-version constant, else the newest version of the
// component's changelog (errors ignored), else "dev". The changelog path is
// taken relative to `base_dir` (the working directory by default).
VersionProvider NewVersionProviderForComponent(std::string_view component, std::string_view base_dir = ".");

// The build-time constant rendered in UTC as "YYYYMMDD.HHMMSSZ"; empty when
// the constant is empty or in no accepted layout.
std::string BuildTime();
// The same for a given text.
std::string FormatBuildTime(std::string_view build_time);

// The newest version heading ("## 1.2.3" or "## v1.2.3") of the component's
// changelog, with a leading "v". The file is read confined to its folder:
// a symbolic link as the file itself is refused.
Result<std::string> DiscoverLatestVersion(std::string_view component, std::string_view base_dir = ".");

// Every version heading of a changelog text, in order of appearance, as
// written (without normalisation).
std::vector<std::string> FindVersionHeadings(std::string_view changelog);

// Orders "vX.Y.Z" texts: negative, zero or positive like strcmp. A leading
// "v" is ignored; each of the first three dot-separated parts compares as a
// number when both are digits, as text otherwise.
int CompareVersions(std::string_view a, std::string_view b);

// The `version` command body: Release() of the agent's provider and a
// newline.
Result<> WriteVersion(std::ostream* out);

}  // namespace korvel::version
