// The build constants of this executable: release tag, source revision,
// local-changes flag and build time stamp, each possibly empty. The build
// generates one small source that installs them during static
// initialisation (only the korvel executable links it); anything else
// (tests, helper programs) sees empty values unless it sets its own.
// Set before main or from a single thread; read from any thread afterwards.
#pragma once

#include <string>
#include <utility>

namespace korvel::version {

struct BuildConstants {
  std::string release_version;  // "v0.3.1" when the commit carries a tag
  std::string commit;           // full revision hash
  std::string dirty;            // non-empty when the tree had local changes
  std::string build_time;       // for example "20261215T112233Z"
};

// The constants in force.
const BuildConstants& GetBuildConstants();

// Replaces the constants in force; returns the previous ones.
BuildConstants SetBuildConstants(BuildConstants constants);

// Installs the constants for the lifetime of the object and puts the
// previous ones back when it ends (tests).
class ScopedBuildConstants {
 public:
  explicit ScopedBuildConstants(BuildConstants constants) : previous_(SetBuildConstants(std::move(constants))) {}
  ~ScopedBuildConstants() { SetBuildConstants(std::move(previous_)); }
  ScopedBuildConstants(const ScopedBuildConstants&) = delete;
  ScopedBuildConstants& operator=(const ScopedBuildConstants&) = delete;

 private:
  BuildConstants previous_;
};

}  // namespace korvel::version
