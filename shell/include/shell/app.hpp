#pragma once

// The desktop shell as the program sees it: a builder with the shell's defaults, one managed state
// per type, one command dispatcher, and running the application with its context.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "installer_gui/shell_api.hpp"
#include "shell/context.hpp"

namespace kobrethun::shell {

class Runtime;

// What commands get from the shell: events, the blocking pool and the managed state.
class AppHandle : public gui::Shell {
 public:
  void emit(std::string_view event, const gui::Json& payload) override;
  void spawn_blocking(std::function<void()> work) override;

  template <class T>
  T& state() const {
    return *static_cast<T*>(states_.at(std::type_index(typeid(T))).get());
  }

 private:
  friend class Runtime;
  friend class Builder;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  Runtime* runtime_ = nullptr;
};

// Takes a page call that is not a built-in command; false when the name is not the program's.
using InvokeHandler = std::function<bool(AppHandle&, gui::CommandCall)>;

class Builder {
 public:
  Builder();

  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);

  // Opens the context's window and runs the event loop on the calling thread until the window
  // closes. An error means the shell could not start.
  std::expected<void, std::string> run(Context context);

 private:
  std::map<std::type_index, std::shared_ptr<void>> states_;
  InvokeHandler handler_;
};

// Reports an unrecoverable start-up failure on one line of standard error and ends the process
// with status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace kobrethun::shell
