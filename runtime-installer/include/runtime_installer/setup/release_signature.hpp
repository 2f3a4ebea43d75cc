#pragma once

#include <string_view>

#include "runtime_installer/engine_config.hpp"
#include "runtime_installer/engine_error.hpp"

namespace kobrethun {

// Checks an armoured detached signature over `data` against the configured release key. Only
// the key's primary key may have made it: a signature by one of its subkeys, or by any other
// key, fails. The key is parsed afresh on every call. `label` names the signed file in
// messages. Errors are EngineError::Verify.
EngineResult<void> verify_release_signature(std::string_view data, std::string_view signature,
                                            std::string_view label, const EngineConfig& config);

}  // namespace kobrethun
