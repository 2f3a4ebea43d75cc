#include "runtime_installer/setup/release_signature.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/null_device.hpp"
#include "runtime_installer/setup/rnp_handles.hpp"
#include "runtime_installer/text/text.hpp"

namespace kobrethun {
namespace {

using namespace rnp;

struct Buffer {
  char* text = nullptr;
  ~Buffer() { rnp_buffer_destroy(text); }
};

EngineError verify_error(std::string text) {
  return EngineError::Verify{std::move(text)};
}

Input memory_input(std::string_view bytes) {
  rnp_input_t input = nullptr;
  rnp_input_from_memory(&input, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                        false);
  return Input(input);
}

std::string result_text(rnp_result_t result) {
  return rnp_result_to_string(result);
}

// An empty keyring whose diagnostics go nowhere: the installer keeps no log.
Ffi quiet_ffi() {
  rnp_ffi_t ffi = nullptr;
  if (rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS)
    return nullptr;
  Ffi owned(ffi);
  // The keyring takes the descriptor over and closes it with itself.
  if (auto null_device = platform::open_null_device())
    rnp_ffi_set_log_fd(ffi, null_device.release());
  return owned;
}

// The key block's primary key, with its subkeys dropped so that nothing but the primary can
// verify.
EngineResult<Key> import_release_key(rnp_ffi_t ffi, std::string_view armoured) {
  const EngineError unparsable = verify_error("the embedded release key could not be parsed");
  Input input = memory_input(armoured);
  if (!input)
    return std::unexpected(unparsable);
  if (rnp_import_keys(ffi, input.get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SINGLE,
                      nullptr) != RNP_SUCCESS) {
    return std::unexpected(unparsable);
  }
  Key primary = rnp::find_primary_key(ffi);
  if (!primary)
    return std::unexpected(unparsable);

  std::size_t subkeys = 0;
  rnp_key_get_subkey_count(primary.get(), &subkeys);
  std::vector<Key> doomed;
  for (std::size_t i = 0; i < subkeys; ++i) {
    rnp_key_handle_t raw_subkey = nullptr;
    if (rnp_key_get_subkey_at(primary.get(), i, &raw_subkey) == RNP_SUCCESS) {
      doomed.emplace_back(raw_subkey);
    }
  }
  for (const Key& subkey : doomed) {
    if (rnp_key_remove(subkey.get(), RNP_KEY_REMOVE_PUBLIC) != RNP_SUCCESS) {
      return std::unexpected(unparsable);
    }
  }
  return primary;
}

std::string fingerprint_of(rnp_key_handle_t key) {
  Buffer fingerprint;
  if (rnp_key_get_fprint(key, &fingerprint.text) != RNP_SUCCESS || !fingerprint.text)
    return {};
  return fingerprint.text;
}

// Walks the packet headers of dearmored bytes: every packet must be a signature (tag 2) with a
// definite length inside the bytes. Done here rather than by the library's packet dump, so that
// the mirror's bytes meet as little of the library as possible before verification.
bool only_signature_packets(std::string_view bytes) {
  if (bytes.empty())
    return false;
  std::size_t at = 0;
  const auto octet = [&] { return static_cast<std::uint8_t>(bytes[at++]); };
  // A big-endian number of `width` octets.
  const auto number = [&](std::size_t width, std::uint64_t& value) {
    if (bytes.size() - at < width)
      return false;
    for (value = 0; width > 0; --width)
      value = (value << 8) | octet();
    return true;
  };
  while (at < bytes.size()) {
    const std::uint8_t header = octet();
    if ((header & 0x80) == 0)
      return false;
    const bool new_format = (header & 0x40) != 0;
    const unsigned tag = new_format ? header & 0x3Fu : (header >> 2) & 0x0Fu;
    if (tag != 2)
      return false;
    // Partial and indeterminate lengths never frame a signature.
    std::uint64_t body = 0;
    if (new_format) {
      std::uint64_t first = 0;
      if (!number(1, first))
        return false;
      if (first < 192) {
        body = first;
      } else if (first < 224) {
        if (!number(1, body))
          return false;
        body += ((first - 192) << 8) + 192;
      } else if (first != 255 || !number(4, body)) {
        return false;
      }
    } else {
      const unsigned type = header & 0x03u;
      if (type == 3 || !number(std::size_t{1} << type, body))
        return false;
    }
    if (body > bytes.size() - at)
      return false;
    at += static_cast<std::size_t>(body);
  }
  return true;
}

// One armour block must hold one or more signature packets and nothing else; the answer is
// those packets, or the reason the block is not that.
std::expected<std::string, std::string> signature_packets(std::string_view armoured) {
  Input input = memory_input(armoured);
  rnp_output_t raw_output = nullptr;
  if (!input || rnp_output_to_memory(&raw_output, 0) != RNP_SUCCESS)
    return std::unexpected("out of memory");
  const Output binary(raw_output);
  if (const rnp_result_t result = rnp_dearmor(input.get(), binary.get()); result != RNP_SUCCESS) {
    return std::unexpected("no complete OpenPGP armour (" + result_text(result) + ")");
  }
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  rnp_output_memory_get_buf(binary.get(), &bytes, &length, false);
  if (length == 0)
    return std::unexpected("no signature packets");
  std::string packet_bytes(reinterpret_cast<const char*>(bytes), length);
  if (!only_signature_packets(packet_bytes))
    return std::unexpected("not a detached signature (found a packet other than a signature)");
  return packet_bytes;
}

constexpr std::string_view ARMOUR_BEGIN = "-----BEGIN PGP SIGNATURE-----";
constexpr std::string_view ARMOUR_END = "-----END PGP SIGNATURE-----";

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// librnp reads only the first armour block of a text; whatever follows it would never be looked
// at, so the file is cut into its blocks here and every one of them is checked.
struct ArmourBlocks {
  std::vector<std::string_view> blocks;
  bool stray_text = false;  // anything but blanks outside the blocks
};

ArmourBlocks split_armour(std::string_view text) {
  ArmourBlocks found;
  while (true) {
    const std::size_t begin = text.find(ARMOUR_BEGIN);
    if (begin == std::string_view::npos) {
      found.stray_text = found.stray_text || !blank(text);
      return found;
    }
    found.stray_text = found.stray_text || !blank(text.substr(0, begin));
    const std::size_t end = text.find(ARMOUR_END, begin);
    if (end == std::string_view::npos) {
      found.blocks.push_back(text.substr(begin));  // unterminated: the dearmouring says so
      return found;
    }
    const std::size_t stop = end + ARMOUR_END.size();
    found.blocks.push_back(text.substr(begin, stop - begin));
    text.remove_prefix(stop);
  }
}

}  // namespace

EngineResult<void> verify_release_signature(std::string_view data, std::string_view signature,
                                            std::string_view label, const EngineConfig& config) {
  // The system keeps no log: librnp's internal diagnostics bypass the handle's log setting.
  const platform::SilencedStderr quiet;
  const Ffi ffi = quiet_ffi();
  if (!ffi)
    return std::unexpected(verify_error("the embedded release key could not be parsed"));
  auto key = import_release_key(ffi.get(), config.release_public_key);
  if (!key)
    return std::unexpected(key.error());

  const std::string fingerprint = fingerprint_of(key->get());
  if (fingerprint.size() != 40 || !equals_ascii_ci(fingerprint, config.release_fingerprint)) {
    return std::unexpected(verify_error(
        "the embedded release key fingerprint does not match the expected release fingerprint"));
  }

  const std::string label_text(label);
  const auto not_parseable = [&](const std::string& why) {
    return std::unexpected(
        verify_error("the " + label_text + " signature is not parseable: " + why));
  };
  const auto not_verified = [&](const std::string& why) {
    return std::unexpected(verify_error("the " + label_text +
                                        " signature does not verify against the embedded "
                                        "KobreThun release key: " +
                                        why));
  };

  const ArmourBlocks armour = split_armour(signature);
  if (armour.blocks.empty()) {
    const auto packets = signature_packets(signature);
    return not_parseable(packets ? std::string("no signature armour") : packets.error());
  }
  std::string packets;
  for (std::size_t i = 0; i < armour.blocks.size(); ++i) {
    const auto block = signature_packets(armour.blocks[i]);
    if (!block)
      return i == 0 ? not_parseable(block.error()) : not_verified(block.error());
    packets += *block;
  }
  if (armour.stray_text)
    return not_verified("the signature file holds text outside its signature armour");

  Input data_input = memory_input(data);
  Input signature_input = memory_input(packets);
  rnp_op_verify_t raw_op = nullptr;
  if (const rnp_result_t result = rnp_op_verify_detached_create(
          &raw_op, ffi.get(), data_input.get(), signature_input.get());
      result != RNP_SUCCESS) {
    return not_verified(result_text(result));
  }
  const Verify op(raw_op);
  const rnp_result_t executed = rnp_op_verify_execute(op.get());
  std::size_t count = 0;
  rnp_op_verify_get_signature_count(op.get(), &count);
  if (count == 0) {
    const rnp_result_t none = RNP_ERROR_NO_SIGNATURES_FOUND;
    return not_verified(result_text(executed != RNP_SUCCESS ? executed : none));
  }
  // Every signature in the file must be the release key's own; one good one does not excuse a
  // stranger beside it.
  for (std::size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t sig = nullptr;
    if (rnp_op_verify_get_signature_at(op.get(), i, &sig) != RNP_SUCCESS) {
      return not_verified(result_text(executed));
    }
    const rnp_result_t status = rnp_op_verify_signature_get_status(sig);
    // Expiry is not ours to judge: a signature that is valid but past its own expiry passes.
    if (status != RNP_SUCCESS && status != RNP_ERROR_SIGNATURE_EXPIRED) {
      return not_verified(result_text(status));
    }
    rnp_key_handle_t raw_signer = nullptr;
    if (rnp_op_verify_signature_get_key(sig, &raw_signer) != RNP_SUCCESS || !raw_signer) {
      return not_verified(result_text(RNP_ERROR_KEY_NOT_FOUND));
    }
    const Key signer(raw_signer);
    if (fingerprint_of(signer.get()) != fingerprint) {
      return not_verified("the signature was not made by the release primary key");
    }
  }
  return {};
}

}  // namespace kobrethun
