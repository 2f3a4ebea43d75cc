#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kobrethun {

// Cuts the provisioner's standard output into decoded lines, one read at a time. wsl.exe writes
// its own messages in UTF-16LE while the script writes UTF-8, so the encoding is decided afresh
// for every read over all bytes still pending.
class ProvisionLineCutter {
 public:
  // A line that grows past this without an end is dropped whole rather than held in memory.
  static constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

  explicit ProvisionLineCutter(std::size_t max_line_bytes = MAX_LINE_BYTES)
      : max_line_bytes_(max_line_bytes) {}

  // Appends one read's bytes and returns the complete lines, in order, without their line feed
  // (carriage returns stay). Bytes after the last line end stay pending.
  std::vector<std::string> feed(std::string_view chunk);

  std::size_t pending_size() const { return pending_.size(); }

 private:
  std::size_t max_line_bytes_;
  std::string pending_;
  // Length of the front of pending_ already known to be (non-zero, zero) byte pairs.
  std::size_t utf16_checked_ = 0;
  bool utf16_so_far_ = true;
  // Set once an over-long line was dropped: its remainder up to the next line end goes too.
  bool skipping_ = false;
};

}  // namespace kobrethun
