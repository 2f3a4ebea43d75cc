/*
 * Chooses which WSL distro to look for and reports its state. resolve_distro_name takes an
 * optional override, here an environment variable, falls back to DISTRO_NAME and checks the name's
 * shape. distro_state runs the verbose WSL listing, decodes its console bytes and passes them to
 * parse_distro_list. An invalid name, a cancel or a run that did not exit gives an empty
 * DistroQuery; otherwise the query is marked as done, with Absent when the distro is not found.
 */
#include "runtime_installer/wsl/distro.hpp"

#include "platform/environment.hpp"
#include "runtime_installer/progress.hpp"
#include "runtime_installer/wsl/console_decode.hpp"
#include "runtime_installer/text/text.hpp"
#include "runtime_installer/wsl/wsl_commands.hpp"

namespace kobrethun {

namespace {

constexpr std::size_t MAX_DISTRO_NAME = 64;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

DistroState state_word(std::string_view word) {
  // Case-insensitive; any other word, such as "Installing", maps to Absent.
  const std::string lower = ascii_lower(word);
  if (lower == "running")
    return DistroState::Running;
  if (lower == "stopped")
    return DistroState::Stopped;
  return DistroState::Absent;
}

}  // namespace

std::expected<std::string, WslError> resolve_distro_name(std::optional<std::string_view> value) {
  // Unset, empty and all-white-space values all fall back to the default name.
  const std::string_view name = value ? trim_white_space(*value) : std::string_view{};
  if (name.empty())
    return std::string(DISTRO_NAME);
  // At most 64 bytes, an ASCII letter or digit first, then letters, digits, '-', '.' or '_'.
  // "Ubuntu-22.04" passes; ".hidden" and "my distro" fail.
  bool ok = name.size() <= MAX_DISTRO_NAME && ascii_alnum(name.front());
  for (char c : name)
    ok = ok && (ascii_alnum(c) || c == '-' || c == '.' || c == '_');
  if (!ok) {
    return std::unexpected(
        WslError::InvalidInput{"WSL distro name must be a short alphanumeric token"});
  }
  return std::string(name);
}

std::expected<std::string, WslError> queried_distro_name() {
  return resolve_distro_name(platform::env_var("KOBRETHUN_WSL_DISTRO"));
}

DistroQuery distro_state(std::chrono::milliseconds poll, const std::atomic<bool>* cancel) {
  const auto name = queried_distro_name();
  if (!name || cancel_requested(cancel))
    return {};
  const auto outcome = run_wsl({"--list", "--verbose"}, LIST_TIMEOUT, poll, cancel);
  const auto* exited = outcome.get_if<WslOutcome::Exited>();
  if (exited == nullptr)
    return {};
  const std::string text = decode_console_output(exited->output.stdout_bytes);
  return {true, parse_distro_list(text, *name).value_or(DistroState::Absent)};
}

std::optional<DistroState> parse_distro_list(std::string_view text, std::string_view name) {
  for (const std::string_view line : split_lines(text)) {
    const auto tokens = split_white_space(line);
    bool named = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string_view token = tokens[i];
      // Leading '*' marks are removed, so both "* Ubuntu Running 2" and "*Ubuntu" match the name
      // "Ubuntu".
      while (!token.empty() && token.front() == '*')
        token.remove_prefix(1);
      if (token != name)
        continue;
      named = true;
      // The state is the token right after the name; a name with nothing after it ends this line
      // without the colon fallback.
      if (i + 1 < tokens.size())
        return state_word(tokens[i + 1]);
      break;
    }
    if (named)
      continue;
    // Lines that do not name the distro can still give the state through a "State: <word>" form,
    // matched without regard to case.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    if (equals_ascii_ci(trim_white_space(line.substr(0, colon)), "state")) {
      return state_word(trim_white_space(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace kobrethun
