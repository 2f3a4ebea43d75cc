#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "runtime_installer/tagged_value.hpp"

namespace kobrethun {

// The engine's one error type. The alternatives' order is fixed: the index is the row of the
// GUI's failure catalogue, so never reorder or insert in the middle.
struct EngineError : TaggedValue<EngineError> {
  struct EngineMissing {
    friend bool operator==(const EngineMissing&, const EngineMissing&) = default;
  };
  struct RebootPending {
    std::string reasons;
    friend bool operator==(const RebootPending&, const RebootPending&) = default;
  };
  struct Image {
    std::string detail;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Download {
    std::string detail;
    friend bool operator==(const Download&, const Download&) = default;
  };
  struct Verify {
    std::string detail;
    friend bool operator==(const Verify&, const Verify&) = default;
  };
  struct Extract {
    std::string detail;
    friend bool operator==(const Extract&, const Extract&) = default;
  };
  struct Wsl {
    std::string detail;
    friend bool operator==(const Wsl&, const Wsl&) = default;
  };
  struct DistroWithoutRecord {
    friend bool operator==(const DistroWithoutRecord&, const DistroWithoutRecord&) = default;
  };
  struct Provision {
    std::string message;
    std::uint32_t step = 0;
    friend bool operator==(const Provision&, const Provision&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct State {
    std::string detail;
    friend bool operator==(const State&, const State&) = default;
  };
  struct Refused {
    std::string detail;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  using Value = std::variant<EngineMissing, RebootPending, Image, Download, Verify, Extract, Wsl,
                             DistroWithoutRecord, Provision, Cancelled, State, Refused>;
  static constexpr std::size_t KIND_COUNT = std::variant_size_v<Value>;

  Value value;

  template <typename Kind>
  requires std::is_constructible_v<Value, Kind&&> EngineError(Kind&& kind)
      : value(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

  // Position of the kind, 0 to 11.
  std::size_t kind_index() const { return value.index(); }

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

// Every fallible engine operation answers with this.
template <typename T>
using EngineResult = std::expected<T, EngineError>;

// Single line, no trailing newline.
std::string engine_error_message(const EngineError& error);

}  // namespace kobrethun
