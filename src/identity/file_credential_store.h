// The fallback credential backend: one JSON file holding
// {"services": {<service>: {<key>: <secret>}}}, the secrets in the clear,
// used when the Secret Service cannot be. Changes are read-modify-write of
// the whole file under an exclusive flock on a lock file beside it, and the
// new content replaces the file atomically (mode 0600), so two writers
// never lose an update and a crash never loses the stored tokens. Safe from
// any thread and any number of processes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "identity/credential_store.h"

namespace korvel::identity {

inline constexpr std::string_view kFallbackFileName = "credentials_fallback.json";
// A few tokens of a few kB each; a larger file is refused unread.
inline constexpr std::size_t kMaxFallbackFileBytes = 4 << 20;

// The user's configuration directory joined with "korvel" and
// "credentials_fallback.json": $XDG_CONFIG_HOME when set and absolute,
// otherwise $HOME/.config when HOME is set and not empty, otherwise
// $TMPDIR, or "/tmp" when TMPDIR is empty.
std::filesystem::path DefaultFallbackPath();

class FileCredentialStore final : public CredentialStore {
 public:
  // service name -> key -> secret
  using Services = std::map<std::string, std::map<std::string, std::string>>;

  explicit FileCredentialStore(std::filesystem::path path);

  const std::filesystem::path& Path() const { return path_; }
  // The lock file beside the store: the path with ".lock" appended.
  std::filesystem::path LockPath() const;

  Result<std::string> Get(std::string_view service, std::string_view key) override;
  Result<> Set(std::string_view service, std::string_view key, std::string_view secret) override;
  Result<> Delete(std::string_view service, std::string_view key) override;

 private:
  // A missing or empty file is no services; a file that is not the JSON
  // form fails with "decode fallback credential store: ...".
  Result<Services> Load() const;
  // Replaces the file (0600); the caller has made its directory.
  Result<> Save(const Services& services) const;

  std::filesystem::path path_;
};

}  // namespace korvel::identity
