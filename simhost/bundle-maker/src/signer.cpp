/*
 * Makes an armoured, SHA-256, detached OpenPGP signature with librnp. It creates a GPG-format FFI
 * context, imports the armoured key block from memory, and picks either the primary key or its
 * first subkey. It then signs the data from a memory input into a memory output and copies that
 * output into a string. Each raw handle is put into its Ffi, Input, Key, Output or Sign holder
 * right after creation.
 */
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <memory>

#include "platform/null_device.hpp"
#include "runtime_installer/setup/rnp_handles.hpp"
#include "simhost/bundle_maker.hpp"

namespace kobrethun::simhost {
namespace {

using namespace rnp;

// Appends librnp's text for the result code to the message.
std::unexpected<std::string> failure(std::string_view what, rnp_result_t result) {
  return std::unexpected(std::string(what) + ": " + rnp_result_to_string(result));
}

// do_copy is false, so the input refers to the storage of bytes, which must outlive the returned
// Input.
Input memory_input(std::string_view bytes) {
  rnp_input_t input = nullptr;
  rnp_input_from_memory(&input, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                        false);
  return Input(input);
}

}  // namespace

std::expected<std::string, std::string> sign_detached(std::string_view data,
                                                      std::string_view armoured_secret_key,
                                                      Signer signer) {
  rnp_ffi_t raw_ffi = nullptr;
  if (const rnp_result_t r = rnp_ffi_create(&raw_ffi, "GPG", "GPG"); r != RNP_SUCCESS) {
    return failure("cannot start librnp", r);
  }
  const Ffi ffi(raw_ffi);
  // The library's log goes to the null device when it can be opened, and the descriptor is
  // released to librnp.
  if (auto null_device = platform::open_null_device())
    rnp_ffi_set_log_fd(ffi.get(), null_device.release());

  const Input key_input = memory_input(armoured_secret_key);
  if (const rnp_result_t r = rnp_import_keys(
          ffi.get(), key_input.get(),
          RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS | RNP_LOAD_SAVE_SINGLE, nullptr);
      r != RNP_SUCCESS) {
    return failure("cannot read the secret key", r);
  }

  Key primary = rnp::find_primary_key(ffi.get());
  if (!primary)
    return std::unexpected(std::string("the key block holds no primary key"));

  Key signing_key;
  if (signer == Signer::Primary) {
    signing_key = std::move(primary);
  } else {
    rnp_key_handle_t raw_subkey = nullptr;
    // Index 0 is the first subkey; a key block without subkeys fails here.
    if (const rnp_result_t r = rnp_key_get_subkey_at(primary.get(), 0, &raw_subkey);
        r != RNP_SUCCESS) {
      return failure("the key has no subkey", r);
    }
    signing_key.reset(raw_subkey);
  }

  const Input data_input = memory_input(data);
  rnp_output_t raw_output = nullptr;
  rnp_output_to_memory(&raw_output, 0);
  const Output output(raw_output);
  rnp_op_sign_t raw_op = nullptr;
  if (const rnp_result_t r =
          rnp_op_sign_detached_create(&raw_op, ffi.get(), data_input.get(), output.get());
      r != RNP_SUCCESS) {
    return failure("cannot start signing", r);
  }
  const Sign op(raw_op);
  rnp_op_sign_set_armor(op.get(), true);
  rnp_op_sign_set_hash(op.get(), "SHA256");
  if (const rnp_result_t r = rnp_op_sign_add_signature(op.get(), signing_key.get(), nullptr);
      r != RNP_SUCCESS) {
    return failure("the key cannot sign", r);
  }
  if (const rnp_result_t r = rnp_op_sign_execute(op.get()); r != RNP_SUCCESS) {
    return failure("signing failed", r);
  }
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  // With do_copy false the buffer still belongs to output, so it is copied into the string while
  // output is alive.
  rnp_output_memory_get_buf(output.get(), &bytes, &length, false);
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace kobrethun::simhost
