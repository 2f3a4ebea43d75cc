#pragma once

// The seam between the command layer and the desktop shell. The command layer knows nothing of
// the toolkit: the shell implements these on its main loop, tests implement them in process.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kobrethun::gui {

using Json = nlohmann::ordered_json;

// Answers one page call, once. Safe to use from any thread: the shell hands the answer to its
// main loop. A second answer is ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(Json value) = 0;
};

// What the command layer needs from the shell.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends a named event with its payload to every window. Safe from any thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Runs blocking work on the shell's pool, off the main thread.
  virtual void spawn_blocking(std::function<void()> work) = 0;
};

// One call from the page that is not one of the shell's built-in commands.
struct CommandCall {
  std::string name;
  Json args;  // the page's JSON argument object
  std::shared_ptr<Responder> responder;
};

}  // namespace kobrethun::gui
