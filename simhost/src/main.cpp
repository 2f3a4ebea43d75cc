// One program for every simulated Windows tool; the name it is started under picks the tool.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "context.hpp"

using namespace kobrethun::simhost;

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::cerr << "simhost: " << text << "\n";
  std::exit(99);
}

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = lower(std::filesystem::path(argv[0]).filename().string());
  const std::vector<std::string> args(argv + 1, argv + argc);

  const char* dir = std::getenv(STATE_DIR_ENV);
  if (dir == nullptr || *dir == '\0')
    fail(std::string(STATE_DIR_ENV) + " is not set");
  std::string error;
  const auto scenario =
      parse_scenario(read_file(std::filesystem::path(dir) / SCENARIO_FILE), &error);
  if (!scenario)
    fail("scenario: " + error);
  for (const auto& [key, value] : scenario->values) {
    if (!known_key(key))
      fail("scenario: unknown key " + key);
  }
  const Context ctx(dir, *scenario);
  ctx.log_call(Call{tool, args});

  if (tool == "wsl.exe")
    return wsl_main(ctx, args);
  if (tool == "dism.exe")
    return dism_main(ctx, args);
  if (tool == "sc.exe")
    return sc_main(ctx, args);
  if (tool == "reg.exe")
    return reg_main(ctx, args);
  if (tool == "schtasks.exe")
    return schtasks_main(ctx, args);
  fail("started as " + tool + ", which is no simulated tool");
}
