#pragma once

#include <variant>

namespace kobrethun {

// Kind queries shared by the engine's tagged values: a struct whose `value` member is a variant of
// its nested kinds. Derive as `struct X : TaggedValue<X>`.
template <typename Derived>
class TaggedValue {
 public:
  template <typename Kind>
  bool is() const {
    return std::holds_alternative<Kind>(self().value);
  }
  template <typename Kind>
  const Kind* get_if() const {
    return std::get_if<Kind>(&self().value);
  }

  friend bool operator==(const TaggedValue&, const TaggedValue&) = default;

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace kobrethun
