#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "installer_gui/commands.hpp"
#include "runtime_installer/flow/url_rules.hpp"
#include "runtime_installer/setup/bundle_files.hpp"
#include "runtime_installer/text/text.hpp"

namespace {

using kobrethun::gui::Json;

// Admitted installs are held, never run: only the command's verdict on the URL matters here. A
// dropped task frees the install slot itself, so it is dropped only after the verdict is read.
class IdleShell : public kobrethun::gui::Shell {
 public:
  void emit(std::string_view, const Json&) override {}
  void spawn_blocking(std::function<void()> work) override { held = std::move(work); }
  std::function<void()> held;
};

class Verdict : public kobrethun::gui::Responder {
 public:
  void resolve(Json) override { answered = true; }
  void reject(Json value) override {
    answered = true;
    refused = value.is_object() && value.value("class", "") == "refused";
  }
  bool answered = false;
  bool refused = false;
};

bool command_accepts(const std::string& url) {
  static IdleShell shell;
  static const kobrethun::gui::CommandContext context;
  kobrethun::gui::InstallState state;
  auto verdict = std::make_shared<Verdict>();
  kobrethun::gui::CommandCall call{"install", Json{{"baseUrl", url}}, verdict};
  FUZZ_CHECK(kobrethun::gui::invoke_handler(call, shell, state, context));
  // Refused: answered at once and the install flag dropped; admitted: left to the worker.
  FUZZ_CHECK(verdict->refused == !state.in_progress.load());
  FUZZ_CHECK(!verdict->answered || verdict->refused);
  FUZZ_CHECK(static_cast<bool>(shell.held) == !verdict->refused);
  const bool accepted = !verdict->refused;
  shell.held = nullptr;
  return accepted;
}

// The rule as the page's help states it, written apart from the engine's code.
bool rule_accepts(std::string_view url) {
  if (url.starts_with("https://"))
    return true;
  for (const std::string_view prefix : {"http://127.0.0.1", "http://localhost"}) {
    if (!url.starts_with(prefix))
      continue;
    const std::string_view rest = url.substr(prefix.size());
    if (!rest.empty() && rest.front() != ':' && rest.front() != '/')
      return false;
    // User information would make the loopback name a user name.
    const std::string_view authority = url.substr(7, url.find_first_of("/?#", 7) - 7);
    return authority.find('@') == std::string_view::npos;
  }
  return false;
}

}  // namespace

// The install command and the engine's downloads must agree on every base URL the page can send.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const std::string base(kobrethun::trim_white_space(url));
  const bool command = command_accepts(url);
  FUZZ_CHECK(command == rule_accepts(base));

  const bool loopback = kobrethun::is_loopback_mirror_url(base);
  FUZZ_CHECK(kobrethun::is_download_url_accepted(base, loopback) == command);
  // Bundle URLs are the base followed by a file name, so a base ending in '/' decides for all.
  if (base.ends_with('/')) {
    for (const std::string& name : kobrethun::bundle_file_names())
      FUZZ_CHECK(kobrethun::is_download_url_accepted(base + name, loopback) == command);
  }
  // The image feed never allows a loopback mirror.
  if (!base.starts_with("https://"))
    FUZZ_CHECK(!kobrethun::is_download_url_accepted(base, false));
  return 0;
}
