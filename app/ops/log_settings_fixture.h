// Test helper: every setting of the debug and audit logs, so that a test can
// start from their defaults whatever the environment it runs in holds.
#pragma once

#include <optional>

#include "common/temp_env_fixture.h"

namespace tessary::testing_support {

inline constexpr const char* kLogSettings[] = {
    "ops.debug.enabled",          "ops.debug.destination", "ops.debug.path_system",
    "ops.debug.path_user",        "ops.debug.max_bytes",   "ops.debug.backup_count",
    "ops.debug.max_record_bytes", "ops.debug.redact",      "ops.audit.enabled",
    "ops.audit.elements",         "ops.audit.destination", "ops.audit.path_system",
    "ops.audit.path_user",        "ops.audit.max_bytes",   "ops.audit.backup_count",
    "ops.audit.max_record_bytes", "ops.audit.redact",
};

// Unsets every log setting for the life of env.
inline void unset_log_settings(ScopedEnv& env) {
  for (const char* name : kLogSettings) env.set(name, std::nullopt);
}

}  // namespace tessary::testing_support
