#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

namespace kobrethun {

// The engine's one error type. The alternatives' order is fixed: the index is the row of the
// GUI's failure catalogue, so never reorder or insert in the middle.
struct EngineError {
  struct EngineMissing {};
  struct RebootPending { std::string reasons; };
  struct Image { std::string detail; };
  struct Download { std::string detail; };
  struct Verify { std::string detail; };
  struct Extract { std::string detail; };
  struct Wsl { std::string detail; };
  struct DistroWithoutRecord {};
  struct Provision {
    std::string message;
    std::uint32_t step = 0;
  };
  struct Cancelled {};
  struct State { std::string detail; };
  struct Refused { std::string detail; };

  using Value = std::variant<EngineMissing, RebootPending, Image, Download, Verify, Extract, Wsl,
                             DistroWithoutRecord, Provision, Cancelled, State, Refused>;
  static constexpr std::size_t KIND_COUNT = std::variant_size_v<Value>;

  Value value;

  template <typename Kind>
    requires std::is_constructible_v<Value, Kind&&>
  EngineError(Kind&& kind) : value(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

  // Position of the kind, 0 to 11.
  std::size_t kind_index() const { return value.index(); }

  template <typename Kind>
  bool is() const {
    return std::holds_alternative<Kind>(value);
  }

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

// Every fallible engine operation answers with this.
template <typename T>
using EngineResult = std::expected<T, EngineError>;

// Single line, no trailing newline.
std::string engine_error_message(const EngineError& error);

}  // namespace kobrethun
