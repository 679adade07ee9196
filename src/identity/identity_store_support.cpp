#include "identity/identity_store_support.h"

namespace korvel::identity::store_support {

Result<std::shared_ptr<config::LocalAppConfig>> EnsureConfig(config::LocalConfigStore* config_store,
                                                             const CredentialStore* credentials) {
  if (config_store == nullptr) return Fail("config store is nil");
  if (credentials == nullptr) return Fail("credential store is nil");
  auto config = config_store->Config();
  if (!config) return FailWrap(config.error(), "configuration could not be loaded");
  if (!*config) return Fail("korvel configuration is not initialized");
  return *config;
}

Result<> SaveSubject(config::LocalConfigStore& config_store, std::string& field, std::string_view value) {
  if (auto possible = config_store.EnsureSavePossible(); !possible) return possible;
  field = std::string(value);
  return config_store.Save();
}

}  // namespace korvel::identity::store_support
