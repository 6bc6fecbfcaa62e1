#pragma once

#include "secrets/backend_settings.hpp"
#include "secrets/secret_resolver.hpp"

namespace tessaline {

// Makes each "secrets_managers" entry's back-end by its type.
SecretManagerFactory secretManagerFactory(BackendSettings settings);

}  // namespace tessaline
