#pragma once

#include "runtime_installer/engine_error.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace kobrethun {

// PROGRAMDATA joined with "kobrethun"; "C:\ProgramData" when PROGRAMDATA is unset or not Unicode.
std::filesystem::path state_root();
std::filesystem::path setup_json_path();
// "install-in-progress.json" beside setup.json.
std::filesystem::path in_progress_record_path();
// The name a record is written to before it is renamed into place: its extension becomes
// ".kobrethun-setup-tmp".
std::filesystem::path record_temp_path(const std::filesystem::path& record);
std::filesystem::path distro_location_dir();
std::filesystem::path extraction_dir();

// "kobrethun-setup-{name}-{pid}" under the system temporary directory. Only builds the path.
std::filesystem::path temp_work_dir(std::string_view name);

// Creates a work directory for the current user alone, or accepts an existing one only when it is
// a real directory of the current user that nobody else can write to: another local user must not
// be able to swap what lands in it. Errors: EngineError::State naming the directory.
EngineResult<void> make_private_work_dir(const std::filesystem::path& dir);

// Creates the state root for the current user alone, or makes an existing root of the current
// user private; refuses a root that is a link or another user's, and likewise each folder below
// it that the install writes into (wsl, its distribution folder, bundle, the extraction folder)
// where one is there already, and a folder at a record's name or its temporary name. Errors:
// EngineError::State naming the path.
EngineResult<void> make_private_state_root();

inline constexpr std::chrono::seconds PURGE_RETRY_PAUSE{5};
inline constexpr int PURGE_ATTEMPTS = 3;

using SleepFunction = std::function<void(std::chrono::nanoseconds)>;

// Empties and removes the state root, but only when its last component is "kobrethun" (any ASCII
// case) and it is a real directory of the current user, not a link. Each entry gets PURGE_ATTEMPTS
// tries with a pause between them; what still cannot be removed stays. Reports nothing.
void purge_state_dir();
// Same, with the pauses going through `sleep` (tests count them instead of waiting).
void purge_state_dir(const SleepFunction& sleep);

}  // namespace kobrethun
