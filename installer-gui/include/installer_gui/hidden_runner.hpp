#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kobrethun::gui {

// How a short hidden tool run ended.
struct CommandOutput {
  std::int32_t code = 0;
  std::string text;  // decoded standard output, then decoded standard error
};

// Runs a program found by its bare name without a console window, capturing both streams and
// waiting without limit. The error is "{program} could not be started: {error}".
std::expected<CommandOutput, std::string> run_hidden(std::string_view program,
                                                     const std::vector<std::string>& args);

using HiddenRunner = std::function<std::expected<CommandOutput, std::string>(
    std::string_view, const std::vector<std::string>&)>;

}  // namespace kobrethun::gui
