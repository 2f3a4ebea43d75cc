#include "context.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/unique_handle.hpp"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/unique_fd.hpp"

namespace kobrethun::simhost {

namespace {

// Defaults of each host preset, for keys the scenario leaves out.
using Defaults = std::map<std::string, std::string, std::less<>>;
// The scenario's "host" key picks the preset, with "ready" when it is absent; e.g.
// host=restart-pending with no sc.state gives sc.state "stopped".
const std::map<std::string, Defaults, std::less<>> PRESETS = {
    {"ready",
     {{"wsl", "ready"},
      {"dism.state", "Enabled"},
      {"sc.state", "running"},
      {"reg.cbs", "unset"},
      {"reg.wu", "unset"}}},
    {"wsl-missing",
     {{"wsl", "missing"},
      {"dism.state", "Disabled"},
      {"sc.state", "missing"},
      {"reg.cbs", "unset"},
      {"reg.wu", "unset"}}},
    {"restart-pending",
     {{"wsl", "not-activated"},
      {"dism.state", "Enable Pending"},
      {"sc.state", "stopped"},
      {"reg.cbs", "set"},
      {"reg.wu", "unset"}}},
};

// Verbs that take "<verb>.code", ".stdout", ".stderr" and ".delay-ms"; the flag says whether the
// bare "<verb>=..." key (ok, fail, hang, ...) exists too.
const std::pair<std::string_view, bool> VERBS[] = {
    {"status", true},
    {"list", true},
    {"list-verbose", true},
    {"import", true},
    {"boot", true},
    {"terminate", true},
    {"run", true},
    {"provision", true},
    {"dism", false},
    {"sc", false},
    {"schtasks.create", true},
    {"schtasks.run", true},
    {"schtasks.delete", true},
};

#ifdef _WIN32
// Each _write gets at most 1 MiB because its count is an unsigned int. A failed write drops the
// rest of the bytes without a report.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = ::_write(fd, bytes.data(),
                           static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 20)));
    if (n < 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
#else
// Loops over partial writes and retries on EINTR; any other error drops the remaining bytes.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
#endif

}  // namespace

#ifdef _WIN32
// Stand-ins run one after the other or at once (a test's threads): one lock file serialises them.
class Context::Lock {
 public:
  explicit Lock(const std::filesystem::path& dir)
      : file_(::CreateFileW((dir / LOCK_FILE).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    // If the file cannot be opened, no lock is taken and the caller proceeds unlocked. LockFileEx
    // blocks until the exclusive lock on the first byte is granted.
    if (file_) {
      OVERLAPPED at{};
      ::LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
    }
  }

 private:
  platform::win32::UniqueHandle file_;  // closing releases the lock
};
#else
class Context::Lock {
 public:
  // LOCK_EX waits for any other holder to close its descriptor; if open fails, the caller proceeds
  // without the lock.
  explicit Lock(const std::filesystem::path& dir)
      : file_(::open((dir / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (file_)
      ::flock(file_.get(), LOCK_EX);
  }

 private:
  platform::UniqueFd file_;  // closing releases the lock
};
#endif

// Fixed keys are checked first. Each verb then accepts "<verb>.code", ".stdout", ".stderr" and
// ".delay-ms", and accepts the bare verb only when its flag is true, so "dism=hang" is rejected
// while "run=hang" is accepted.
bool known_key(std::string_view key) {
  for (std::string_view fixed :
       {"host", "wsl", "encoding", "hang.seconds", "dism.state", "sc.state", "reg.cbs", "reg.wu",
        "reg.delay-ms", "provision.notice"}) {
    if (key == fixed)
      return true;
  }
  for (const auto& [verb, bare] : VERBS) {
    if (key == verb)
      return bare;
    // The '.' check keeps "list" from claiming "list-verbose.code": there key[4] is '-', so the
    // loop moves on to the "list-verbose" entry.
    if (key.size() > verb.size() && key.starts_with(verb) && key[verb.size()] == '.') {
      const std::string_view field = key.substr(verb.size() + 1);
      if (field == "code" || field == "stdout" || field == "stderr" || field == "delay-ms")
        return true;
    }
  }
  return false;
}

std::optional<std::string> Context::get(std::string_view key) const {
  if (auto value = scenario_.get(key))
    return value;
  // An unknown host name leaves every key the scenario omits unset.
  const auto preset = PRESETS.find(scenario_.get("host").value_or("ready"));
  if (preset == PRESETS.end())
    return std::nullopt;
  const auto it = preset->second.find(key);
  if (it == preset->second.end())
    return std::nullopt;
  return it->second;
}

std::string Context::get_or(std::string_view key, std::string_view fallback) const {
  return get(key).value_or(std::string(fallback));
}

void Context::update_state(const std::function<void(HostState&)>& change) const {
  Lock lock(dir_);
  HostState state = parse_state(read_file(dir_ / STATE_FILE));
  change(state);
  write_file_atomic(dir_ / STATE_FILE, format_state(state));
}

HostState Context::read_state() const {
  Lock lock(dir_);
  return parse_state(read_file(dir_ / STATE_FILE));
}

void Context::log_call(const Call& call) const {
  Lock lock(dir_);
#ifdef _WIN32
  // Append mode plus the directory lock keep each call's line whole and in order; if the log
  // cannot be opened, the call goes unrecorded.
  const platform::UniqueFd log(::_wopen((dir_ / CALL_LOG_FILE).c_str(),
                                        _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                                        0644));
#else
  const platform::UniqueFd log(
      ::open((dir_ / CALL_LOG_FILE).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
#endif
  if (log)
    write_all(log.get(), format_call(call));
}

int Context::count_run(std::string_view name) const {
  Lock lock(dir_);
  const std::filesystem::path counter = dir_ / (std::string(name) + ".runs");
  // A missing counter file reads as "" and atoi gives 0, so the first run returns 0 and leaves "1"
  // behind.
  const int earlier = std::atoi(read_file(counter).c_str());
  write_file_atomic(counter, std::to_string(earlier + 1));
  return earlier;
}

void Context::delay_and_hang(std::string_view verb) const {
  const std::string prefix(verb);
  // A non-numeric delay parses as 0 and adds no wait.
  if (auto ms = get(prefix + ".delay-ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms->c_str())));
  }
  if (get(prefix) == "hang") {
    std::this_thread::sleep_for(
        std::chrono::seconds(std::atoll(get_or("hang.seconds", "300").c_str())));
    std::exit(1);
  }
}

Response Context::override(std::string_view verb, Response response) const {
  const std::string prefix(verb);
  // Only keys that are present replace fields; a non-numeric code becomes 0.
  if (auto code = get(prefix + ".code"))
    response.code = std::atoi(code->c_str());
  if (auto out = get(prefix + ".stdout"))
    response.out = *out;
  if (auto err = get(prefix + ".stderr"))
    response.err = *err;
  return response;
}

void write_stdout(std::string_view out) {
  write_all(1, out);
}

// stdout is written in full before stderr, then the process exits with the response code.
void finish(const Response& response) {
  write_all(1, response.out);
  write_all(2, response.err);
  std::exit(response.code);
}

std::filesystem::path path_of(std::string_view utf8) {
  // Going through char8_t makes std::filesystem treat the bytes as UTF-8 whatever the locale or
  // code page.
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string to_utf16le(std::string_view s) {
  std::string out;
  const auto unit = [&](unsigned u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  // Decodes one UTF-8 sequence per step and emits each 16-bit unit low byte first; e.g. "é" (C3
  // A9) gives (0x03 << 6) | 0x29 = 0xE9, written as E9 00.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A byte that starts no valid sequence, or a sequence cut off by the end of the input, becomes
    // U+FFFD and consumes one byte.
    unsigned cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
           (s[i + 3] & 0x3Fu);
      len = 4;
    }
    // Code points above 0xFFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD800 + 0x3D = 0xD83D, then 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    i += len;
  }
  return out;
}

}  // namespace kobrethun::simhost
