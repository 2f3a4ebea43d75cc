#pragma once

// Owning handles for librnp objects, for the signature check and the test-bundle maker.

#include "platform/owned.hpp"

#include <rnp/rnp.h>

#include <utility>

namespace kobrethun::rnp {

using platform::Owned;

using Ffi = Owned<rnp_ffi_st, rnp_ffi_destroy>;
using Input = Owned<rnp_input_st, rnp_input_destroy>;
using Output = Owned<rnp_output_st, rnp_output_destroy>;
using Key = Owned<rnp_key_handle_st, rnp_key_handle_destroy>;
using Iterator = Owned<rnp_identifier_iterator_st, rnp_identifier_iterator_destroy>;
using Verify = Owned<rnp_op_verify_st, rnp_op_verify_destroy>;
using Sign = Owned<rnp_op_sign_st, rnp_op_sign_destroy>;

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
