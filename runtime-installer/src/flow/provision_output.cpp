#include "runtime_installer/flow/provision_output.hpp"

#include "runtime_installer/text/text.hpp"

#include <cstdint>

namespace kobrethun {

namespace {

std::string decode_utf16le(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                 (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  };
  const std::size_t count = bytes.size() / 2;
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      append_utf8(out,
                  0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (unit(i + 1) - 0xDC00)));
      ++i;
    } else {
      append_utf8(out, u);  // an unpaired surrogate becomes U+FFFD there
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> ProvisionLineCutter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  if (chunk.empty())
    return lines;
  // Nothing pending holds a line feed (each was cut on an earlier read), so a line end can only
  // lie in the new bytes and the scan starts there.
  const std::size_t scan_from = pending_.size();
  pending_.append(chunk);

  // The pair test over the whole pending buffer, continued from where the last read left it so
  // that a long unended line costs linear time.
  for (; utf16_so_far_ && utf16_checked_ + 1 < pending_.size(); utf16_checked_ += 2) {
    if (pending_[utf16_checked_] == '\0' || pending_[utf16_checked_ + 1] != '\0') {
      utf16_so_far_ = false;
    }
  }
  const bool utf16 = utf16_so_far_ && pending_.size() >= 4 && pending_.size() % 2 == 0;

  std::size_t start = 0;
  std::size_t pos = scan_from;
  while (true) {
    // In UTF-16LE every odd byte is zero, so any 0x0A is the even half of a 0x0A 0x00 pair.
    const std::size_t end = pending_.find('\n', pos);
    if (end == std::string::npos)
      break;
    const std::string_view line(pending_.data() + start, end - start);
    if (skipping_) {
      skipping_ = false;
    } else {
      lines.push_back(utf16 ? decode_utf16le(line) : utf8_lossy(line));
    }
    start = end + (utf16 ? 2 : 1);
    pos = start;
  }
  if (start > 0) {
    pending_.erase(0, start);
    utf16_checked_ = 0;
    utf16_so_far_ = true;
  }
  if (pending_.size() > max_line_bytes_) {
    pending_.clear();
    utf16_checked_ = 0;
    utf16_so_far_ = true;
    skipping_ = true;
  }
  return lines;
}

}  // namespace kobrethun
