#pragma once

#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/progress.hpp"
#include "setup/page_buffer.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kobrethun {

inline constexpr std::size_t DOWNLOAD_CHUNK = 65536;
inline constexpr std::uint64_t PROGRESS_STEP = 262144;

inline EngineError download_error(std::string detail) {
  return EngineError::Download{std::move(detail)};
}

// The file side of one download call: the target file, opened for the final answer's body and
// filled in body reads of DOWNLOAD_CHUNK bytes through the one buffer, the cancel flag read before
// each read, and the progress events of the received count.
class DownloadFile {
 public:
  DownloadFile(const std::filesystem::path& path, const ProgressSink& sink,
               const std::atomic<bool>& cancel, std::uint64_t existing);

  // Opens the file for a body: appended to when the answer resumes it (206), else emptied. The
  // body's announced length, if any, gives the events' total.
  EngineResult<void> open(bool resumed, std::optional<std::uint64_t> length);
  // Body bytes as the network splits them; only whole reads reach the disk.
  EngineResult<void> take(const char* data, std::size_t size);
  // The bytes that arrived before the end of the body, or a failure, form the last read.
  EngineResult<void> take_last_read();
  // Closes the file and reports the end, unless the last event already carried the final count;
  // the result is the received count.
  EngineResult<std::uint64_t> close();
  // The server has nothing past the file's end: a file resumed whole reports its whole count.
  // The result is the file's size.
  std::uint64_t found_complete();

 private:
  EngineResult<void> take_buffered_read();
  EngineResult<void> take_read(const char* data, std::size_t n);
  void send_event();

  struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  const std::filesystem::path& path_;
  const ProgressSink& sink_;
  const std::atomic<bool>& cancel_;
  const std::uint64_t existing_;

  std::unique_ptr<std::FILE, FileClose> file_;
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> last_event_;  // the received count of the last event sent
  bool first_chunk_ = true;
  std::optional<PageBuffer> buffer_;
  std::size_t fill_ = 0;
};

}  // namespace kobrethun
