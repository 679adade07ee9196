// Shared steps of the two identity stores: the configuration check made at
// the start of every operation and the change of one configured subject.
// Internal to the identity library.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "core/error.h"
#include "identity/credential_store.h"

namespace korvel::identity::store_support {

// In order: "config store is nil", "credential store is nil",
// "configuration could not be loaded: ...", "korvel configuration is not
// initialized".
Result<std::shared_ptr<config::LocalAppConfig>> EnsureConfig(config::LocalConfigStore* config_store,
                                                             const CredentialStore* credentials);

// EnsureSavePossible, field = value, Save; their errors as they are.
Result<> SaveSubject(config::LocalConfigStore& config_store, std::string& field, std::string_view value);

}  // namespace korvel::identity::store_support
