/*
 * Turns a WslError into one line of text by visiting its variant with one overload per kind. Each
 * overload puts the kind's wording in front of its detail, and wsl_error_text returns the same
 * text.
 */
#include "runtime_installer/wsl/wsl_error.hpp"

namespace kobrethun {

std::string wsl_error_message(const WslError& error) {
  struct {
    std::string operator()(const WslError::InvalidInput& e) const {
      return "invalid input: " + e.detail;
    }
    std::string operator()(const WslError::WslUnavailable& e) const {
      return "WSL is unavailable: " + e.detail;
    }
    std::string operator()(const WslError::WslStartFailed& e) const {
      return "could not start the WSL runtime: " + e.detail;
    }
  } text;
  return std::visit(text, error.value);
}

std::string wsl_error_text(const WslError& error) { return wsl_error_message(error); }

}  // namespace kobrethun
