#pragma once

// Owning handles for librnp objects, for the signature check and the test-bundle maker.

#include <rnp/rnp.h>

#include <memory>
#include <utility>

namespace kobrethun::rnp {

template <auto Destroy>
struct Destroyer {
  template <typename T>
  void operator()(T* handle) const {
    Destroy(handle);
  }
};

using Ffi = std::unique_ptr<rnp_ffi_st, Destroyer<rnp_ffi_destroy>>;
using Input = std::unique_ptr<rnp_input_st, Destroyer<rnp_input_destroy>>;
using Output = std::unique_ptr<rnp_output_st, Destroyer<rnp_output_destroy>>;
using Key = std::unique_ptr<rnp_key_handle_st, Destroyer<rnp_key_handle_destroy>>;
using Iterator =
    std::unique_ptr<rnp_identifier_iterator_st, Destroyer<rnp_identifier_iterator_destroy>>;
using Verify = std::unique_ptr<rnp_op_verify_st, Destroyer<rnp_op_verify_destroy>>;
using Sign = std::unique_ptr<rnp_op_sign_st, Destroyer<rnp_op_sign_destroy>>;

// The primary key among the keys imported into ffi; empty when there is none.
inline Key find_primary_key(rnp_ffi_t ffi) {
  rnp_identifier_iterator_t raw_iterator = nullptr;
  if (rnp_identifier_iterator_create(ffi, &raw_iterator, "fingerprint") != RNP_SUCCESS)
    return {};
  const Iterator iterator(raw_iterator);
  Key primary;
  const char* fingerprint = nullptr;
  while (rnp_identifier_iterator_next(iterator.get(), &fingerprint) == RNP_SUCCESS && fingerprint) {
    rnp_key_handle_t raw_key = nullptr;
    if (rnp_locate_key(ffi, "fingerprint", fingerprint, &raw_key) != RNP_SUCCESS || !raw_key)
      continue;
    Key key(raw_key);
    bool is_primary = false;
    rnp_key_is_primary(key.get(), &is_primary);
    if (is_primary)
      primary = std::move(key);
  }
  return primary;
}

}  // namespace kobrethun::rnp
