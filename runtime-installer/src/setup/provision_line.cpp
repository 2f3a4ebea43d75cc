/*
 * Classifies one line of provisioning output as "PROVISION-DONE", "PROVISION-FAILED <message>", or
 * "PROVISION n/m" followed by a step. The step is a title ending in OK, SKIPPED or "FAILED:
 * reason", or a running title. Any other line gives nullopt.
 */
#include "runtime_installer/setup/provision_line.hpp"

#include "runtime_installer/text/text.hpp"

#include <cstddef>
#include <cstdint>

namespace kobrethun {

namespace {

// Optionally one '+', then one or more ASCII digits and nothing else, at most 2^32 - 1.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+'))
    s.remove_prefix(1);
  // parse_u64 caps the value at UINT32_MAX, so the cast keeps it unchanged.
  const auto value = parse_u64(s, UINT32_MAX);
  if (!value)
    return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<ProvisionLine> parse_step(std::string_view rest) {
  const std::size_t space = rest.find(' ');
  const std::string_view counter = rest.substr(0, space);
  // With no space, the counter is all of rest and the step text is empty. Example: "3/7" alone
  // ends up with an empty title and gives nullopt.
  const std::string_view step_text =
      space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);

  const std::size_t slash = counter.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  const auto n = parse_u32(counter.substr(0, slash));
  const auto m = parse_u32(counter.substr(slash + 1));
  if (!n || !m)
    return std::nullopt;

  const std::string_view t = trim_white_space_end(step_text);
  ProvisionStatus status;
  std::string_view title;
  // OK must end the text, while SKIPPED and "FAILED: " may be followed by more. Example: "Fetch
  // SKIPPED (cached)" gives Skipped with the title "Fetch", and "Install OK" gives Ok with the
  // title "Install".
  if (t.ends_with(" OK")) {
    status = ProvisionStatus::Ok;
    title = t.substr(0, t.size() - 3);
  } else if (const auto at = t.find(" SKIPPED"); at != std::string_view::npos) {
    status = ProvisionStatus::Skipped;
    title = t.substr(0, at);
  } else if (const auto at2 = t.find(" FAILED: "); at2 != std::string_view::npos) {
    status = ProvisionStatus::Failed;
    title = t.substr(0, at2);
  } else {
    std::string_view g = trim_white_space(t);
    if (g.empty())
      return std::nullopt;
    // A phrase of several words is free text unless it says it is under way.
    if (!g.ends_with("...") && g.find(' ') != std::string_view::npos)
      return std::nullopt;
    while (g.ends_with("..."))
      g.remove_suffix(3);
    status = ProvisionStatus::Running;
    title = g;
  }
  return ProvisionLine::Step{std::string(trim_white_space(title)), *n, *m, status};
}

}  // namespace

std::optional<ProvisionLine> parse_provision_line(std::string_view line) {
  // Strips trailing CR and LF, so CRLF output matches as well.
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  if (line.empty())
    return std::nullopt;
  if (line == "PROVISION-DONE")
    return ProvisionLine::Done{};
  if (line.starts_with("PROVISION-FAILED")) {
    // 16 is the length of "PROVISION-FAILED". With no message, the line falls through and fails
    // the "PROVISION " check, so it gives nullopt.
    const std::string_view message = trim_white_space_start(line.substr(16));
    if (!message.empty())
      return ProvisionLine::Failed{std::string(message)};
  }
  constexpr std::string_view marker = "PROVISION ";
  if (!line.starts_with(marker))
    return std::nullopt;
  return parse_step(line.substr(marker.size()));
}

}  // namespace kobrethun
