#pragma once

#include "runtime_installer/engine_config.hpp"
#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/progress.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kobrethun {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{3600};

// Fetches url into path with one request, and one more for each redirect under the HTTP client's
// redirect policy, continuing a partial file with a range request. Never retries and never
// deletes what it wrote. Returns the file's size as counted during the transfer. A "body read"
// fills the file side's one DOWNLOAD_CHUNK buffer, or ends with what the end of the body leaves,
// so the progress events do not depend on how the network splits the data.
EngineResult<std::uint64_t> download_to_file(
    std::string_view url, const std::filesystem::path& path, const ProgressSink& sink,
    const std::atomic<bool>& cancel, bool allow_loopback,
    const EngineConfig& config = EngineConfig::compiled_in());

}  // namespace kobrethun
