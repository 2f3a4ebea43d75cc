/*
 * Tests verify_release_signature against detached OpenPGP signatures that simhost makes with the
 * release key, with its subkey, or with another key. The cases cover several rules. Only the exact
 * signed bytes verify. A signature by the subkey or by a stranger is refused, even next to a good
 * one. Armour blocks may repeat, but no other text may stand beside them. Below the armour, only
 * signature packets are allowed; these cases are built by dearmouring and re-armouring through
 * librnp. Key problems are reported before the signature is looked at. Errors are matched by the
 * prefix of verify_text, which separates "does not verify" from "not parseable". A last test
 * checks that standard error stays untouched.
 */
#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime_installer/setup/release_signature.hpp"
#include "simhost/bundle_maker.hpp"
#include "verify_fixtures.hpp"

namespace kobrethun {
namespace {

using testing::verify_text;

// The optional from read_whole_file is dereferenced directly, so the secret key fixture must
// exist.
std::string release_secret() {
  return *simhost::read_whole_file(simhost::release_secret_key_path());
}
std::string other_secret() {
  return *simhost::read_whole_file(simhost::other_secret_key_path());
}

// A failed signing is recorded as a test failure and yields an empty string. Later steps then see
// an empty signature rather than a missing value.
std::string sign(std::string_view data, const std::string& key,
                 simhost::Signer signer = simhost::Signer::Primary) {
  auto signature = simhost::sign_detached(data, key, signer);
  EXPECT_TRUE(signature) << (signature ? "" : signature.error());
  return signature.value_or("");
}

// Which key librnp says made the signature, when the whole key block (subkeys included) is
// available: proves the maker's subkey signature really is the subkey's.
std::string signer_fingerprint(std::string_view data, std::string_view signature) {
  // A fresh FFI with GPG keyring formats for each call, so no keys carry over between calls.
  rnp_ffi_t ffi = nullptr;
  rnp_ffi_create(&ffi, "GPG", "GPG");
  const std::string key = testing::fixture_text("installer-gui/config/release-public-key.asc");
  rnp_input_t key_in = nullptr;
  rnp_input_from_memory(&key_in, reinterpret_cast<const std::uint8_t*>(key.data()), key.size(),
                        false);
  // Imports the whole public block, subkeys included, so librnp can name the subkey as the signer.
  rnp_import_keys(ffi, key_in, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
  rnp_input_t data_in = nullptr;
  rnp_input_t sig_in = nullptr;
  rnp_input_from_memory(&data_in, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                        false);
  rnp_input_from_memory(&sig_in, reinterpret_cast<const std::uint8_t*>(signature.data()),
                        signature.size(), false);
  rnp_op_verify_t op = nullptr;
  rnp_op_verify_detached_create(&op, ffi, data_in, sig_in);
  std::string fingerprint;
  // When verification fails, the fingerprint stays empty. The caller asserts that it is non-empty.
  if (rnp_op_verify_execute(op) == RNP_SUCCESS) {
    rnp_op_verify_signature_t sig = nullptr;
    rnp_key_handle_t signer = nullptr;
    char* fpr = nullptr;
    // Only the first signature in the input is examined, which is enough for the single signature
    // this is used with.
    rnp_op_verify_get_signature_at(op, 0, &sig);
    rnp_op_verify_signature_get_key(sig, &signer);
    rnp_key_get_fprint(signer, &fpr);
    fingerprint = fpr ? fpr : "";
    // The fingerprint string is allocated by librnp, so it must be released with
    // rnp_buffer_destroy.
    rnp_buffer_destroy(fpr);
    rnp_key_handle_destroy(signer);
  }
  // Inputs and the FFI are released only after the verify operation that reads them has been
  // destroyed.
  rnp_op_verify_destroy(op);
  rnp_input_destroy(sig_in);
  rnp_input_destroy(data_in);
  rnp_input_destroy(key_in);
  rnp_ffi_destroy(ffi);
  return fingerprint;
}

// A CRLF line end, so a test can show that turning "\r\n" into "\n" changes the signed bytes.
constexpr std::string_view DATA = "5a2d  kobrethun-1.3.5.tar.gz\r\n";
// Only the prefix is compared, because the message continues with librnp's detail.
constexpr std::string_view DOES_NOT_VERIFY =
    "the SHA256SUMS signature does not verify against the embedded KobreThun release key: ";

TEST(ReleaseSignature, AcceptsThePrimaryKeysSignatureOverTheExactBytes) {
  const std::string signature = sign(DATA, release_secret());
  // The data, the signature, the file name used in messages, and the config carrying the embedded
  // key and its pinned fingerprint.
  EXPECT_TRUE(verify_release_signature(DATA, signature, "SHA256SUMS", testing::release_config()));

  // One byte more, or one line end changed, is other data.
  for (const std::string& changed :
       {std::string(DATA) + "\n", std::string("5a2d  kobrethun-1.3.5.tar.gz\n")}) {
    // Both variants differ from DATA by one line-end byte, and the unchanged signature must fail
    // on each.
    const auto result =
        verify_release_signature(changed, signature, "SHA256SUMS", testing::release_config());
    ASSERT_FALSE(result);
    EXPECT_TRUE(verify_text(result.error()).starts_with(DOES_NOT_VERIFY))
        << verify_text(result.error());
  }
}

// The subkey belongs to the release key's own block. Trusting every key in that block would accept
// this signature, so the verifier must hold to the primary fingerprint.
TEST(ReleaseSignature, RefusesTheReleaseKeysOwnSubkey) {
  const std::string signature = sign(DATA, release_secret(), simhost::Signer::Subkey);
  // librnp itself would accept it: the signature is the subkey's and it is valid.
  const std::string by = signer_fingerprint(DATA, signature);
  ASSERT_FALSE(by.empty());
  // Proves the subkey really made the signature, so the refusal below is not caused by a broken
  // signature.
  ASSERT_NE(by, testing::release_config().release_fingerprint);

  const auto result =
      verify_release_signature(DATA, signature, "SHA256SUMS", testing::release_config());
  ASSERT_FALSE(result);
  EXPECT_TRUE(verify_text(result.error()).starts_with(DOES_NOT_VERIFY))
      << verify_text(result.error());
}

TEST(ReleaseSignature, RefusesAFileThatAlsoCarriesAStrangersSignature) {
  // Two signature packets in one armour: the release key's and another key's.
  const auto dearmored = [](const std::string& armoured) {
    // Turns armoured text into raw packet bytes, so two signatures can be joined below the armour.
    rnp_input_t in = nullptr;
    rnp_output_t out = nullptr;
    rnp_input_from_memory(&in, reinterpret_cast<const std::uint8_t*>(armoured.data()),
                          armoured.size(), false);
    rnp_output_to_memory(&out, 0);
    rnp_dearmor(in, out);
    std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    // false leaves the buffer owned by the output. It is copied into the string before
    // rnp_output_destroy frees it.
    rnp_output_memory_get_buf(out, &bytes, &length, false);
    std::string binary(reinterpret_cast<const char*>(bytes), length);
    rnp_output_destroy(out);
    rnp_input_destroy(in);
    return binary;
  };
  // Joining two binary packet streams gives one stream holding both signature packets, which is
  // then armoured as a single block.
  const std::string both =
      dearmored(sign(DATA, release_secret())) + dearmored(sign(DATA, other_secret()));
  rnp_input_t in = nullptr;
  rnp_output_t out = nullptr;
  rnp_input_from_memory(&in, reinterpret_cast<const std::uint8_t*>(both.data()), both.size(),
                        false);
  rnp_output_to_memory(&out, 0);
  // Armoured with the signature header, so the verifier sees one well-formed block.
  ASSERT_EQ(rnp_enarmor(in, out, "signature"), RNP_SUCCESS);
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  rnp_output_memory_get_buf(out, &bytes, &length, false);
  const std::string armoured(reinterpret_cast<const char*>(bytes), length);
  rnp_output_destroy(out);
  rnp_input_destroy(in);

  const auto result =
      verify_release_signature(DATA, armoured, "SHA256SUMS", testing::release_config());
  // One valid packet does not rescue the file. The stranger's packet makes the whole verification
  // fail.
  ASSERT_FALSE(result);
  EXPECT_TRUE(verify_text(result.error()).starts_with(DOES_NOT_VERIFY))
      << verify_text(result.error());
}

TEST(ReleaseSignature, EveryArmourBlockCountsAndNothingElseMayStandBesideThem) {
  const std::string good = sign(DATA, release_secret());
  const std::string stranger = sign(DATA, other_secret());
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // Blank lines and repeated good blocks are accepted. A stranger's block on either side, any
  // other text, or a truncated extra block is refused, and each refusal is reported as "does not
  // verify", not "not parseable".
  const Case cases[] = {
      {"blank lines around", "\n\r\n" + good + "\n\n", true},
      {"two release signatures", good + good, true},
      {"a stranger's block after", good + stranger, false},
      {"a stranger's block before", stranger + good, false},
      {"text after", good + "signed by the release team\n", false},
      {"text before", "note\n" + good, false},
      {"a cut second block", good + good.substr(0, good.size() / 2), false},
  };
  for (const Case& c : cases) {
    // Labels every failure inside the loop with its case.
    SCOPED_TRACE(c.what);
    const auto result =
        verify_release_signature(DATA, c.text, "SHA256SUMS", testing::release_config());
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_TRUE(verify_text(result.error()).starts_with(DOES_NOT_VERIFY))
          << verify_text(result.error());
    }
  }
}

TEST(ReleaseSignature, SignatureTextsThatAreNotADetachedSignatureAreNotParseable) {
  const std::string good = sign(DATA, release_secret());
  const std::string public_key =
      testing::fixture_text("installer-gui/config/release-public-key.asc");
  // Each text fails before any verification: nothing, plain text, armour without an end line,
  // armour with no packets, or armour of a public key.
  const std::string cases[] = {
      "",
      "garbage\n",
      good.substr(0, good.size() / 2),        // cut inside the armour
      good.substr(0, good.find("-----END")),  // no end line
      "-----BEGIN PGP SIGNATURE-----\n\n=AAAA\n-----END PGP SIGNATURE-----\n",  // no packets
      public_key,  // armour of a key, not a signature
  };
  for (const std::string& text : cases) {
    // The file name argument appears in the message, which is why the expected prefix here names
    // manifest.json.
    const auto result =
        verify_release_signature(DATA, text, "manifest.json", testing::release_config());
    ASSERT_FALSE(result) << text;
    EXPECT_TRUE(
        verify_text(result.error()).starts_with("the manifest.json signature is not parseable: "))
        << verify_text(result.error());
  }
}

// The armour's packets as bytes, and bytes as signature armour, through librnp's own armour code.
std::string rnp_convert(std::string_view from, bool armour) {
  // armour true wraps raw bytes as signature armour, false strips armour to raw packets. Any
  // librnp failure is recorded but still returns what was written.
  rnp_input_t in = nullptr;
  rnp_output_t out = nullptr;
  rnp_input_from_memory(&in, reinterpret_cast<const std::uint8_t*>(from.data()), from.size(),
                        false);
  rnp_output_to_memory(&out, 0);
  const rnp_result_t result = armour ? rnp_enarmor(in, out, "signature") : rnp_dearmor(in, out);
  EXPECT_EQ(result, RNP_SUCCESS);
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  rnp_output_memory_get_buf(out, &bytes, &length, false);
  std::string text(reinterpret_cast<const char*>(bytes), length);
  rnp_output_destroy(out);
  rnp_input_destroy(in);
  return text;
}

TEST(ReleaseSignature, ArmourMustHoldSignaturePacketsAndNothingElse) {
  const std::string packets = rnp_convert(sign(DATA, release_secret()), false);
  // The first octet of a packet always has bit 7 set. Bit 6 set marks the new header format, so
  // the mask checks both bits.
  ASSERT_EQ(static_cast<std::uint8_t>(packets[0]) & 0xC0, 0xC0) << "a new-format packet";
  // The same signature in an old-format header with a two-octet length.
  const std::size_t body_at = static_cast<std::uint8_t>(packets[1]) < 192 ? 2 : 3;
  const std::string body = packets.substr(body_at);
  // 0x89 is an old-format header with tag 2 (signature) and length type 1. It is followed by a
  // big-endian two-octet length, so a 300-byte body becomes 0x01 0x2C.
  std::string old_format = "\x89";
  old_format += static_cast<char>(body.size() >> 8);
  old_format += static_cast<char>(body.size() & 0xFF);
  old_format += body;
  // Old-format header 0xA8 uses length type 0: one length octet, 3, followed by the three bytes
  // "PGP".
  const std::string marker = "\xA8\x03PGP";  // the marker packet, tag 10
  struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
  };
  // The last case uses header 0x8B: an old-format signature with length type 3, whose length runs
  // to the end of the input.
  const Case cases[] = {
      {"the signature as made", packets, true},
      {"old-format header", old_format, true},
      {"a marker packet first", marker + packets, false},
      {"a marker packet after", packets + marker, false},
      {"a byte after the packets", packets + '\x00', false},
      {"the last packet cut", packets.substr(0, packets.size() - 1), false},
      {"indeterminate length", "\x8B" + body, false},
  };
  for (const Case& c : cases) {
    // Each byte string is re-armoured, so the verifier sees well-formed armour and only the
    // packets differ.
    const auto result = verify_release_signature(DATA, rnp_convert(c.bytes, true), "manifest.json",
                                                 testing::release_config());
    EXPECT_EQ(result.has_value(), c.accepted)
        << c.what << ": " << (result ? "accepted" : verify_text(result.error()));
  }
}

TEST(ReleaseSignature, KeyProblemsComeBeforeTheSignatureIsLookedAt) {
  const std::string garbage = "garbage\n";
  EngineConfig unparsable = testing::release_config();
  // Empty text, non-key text and a truncated key block all yield the key error, even though the
  // signature text is garbage. This shows the key is parsed first.
  for (const std::string& key :
       {std::string(), std::string("not a key"),
        testing::fixture_text("installer-gui/config/release-public-key.asc").substr(0, 200)}) {
    unparsable.release_public_key = key;
    const auto result = verify_release_signature(DATA, garbage, "SHA256SUMS", unparsable);
    ASSERT_FALSE(result);
    EXPECT_EQ(verify_text(result.error()), "the embedded release key could not be parsed");
  }

  EngineConfig wrong = testing::release_config();
  // The key itself parses, but its fingerprint differs from this pinned value. That mismatch has
  // its own message, again ahead of the garbage signature.
  wrong.release_fingerprint = "44293C2F9F096D81951DA9CC3F037B27D1AB14EB";
  const auto result = verify_release_signature(DATA, garbage, "SHA256SUMS", wrong);
  ASSERT_FALSE(result);
  EXPECT_EQ(verify_text(result.error()),
            "the embedded release key fingerprint does not match the expected release fingerprint");
}

// The installer keeps no log: failures that make librnp talk must leave standard error
// untouched, and standard error must work again afterwards.
TEST(ReleaseSignature, LeavesNoTraceOnStandardError) {
  const testing::ScratchDir dir;
  const std::filesystem::path captured = dir.path / "stderr";
  // Flushes first, so output buffered earlier is not written into the capture file.
  std::fflush(stderr);
  // Keeps the original standard error so it can be restored afterwards.
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);

  const std::string good = sign(DATA, release_secret());
  // Three refusals that make librnp report something: wrong data for a good signature, garbage,
  // and truncated armour.
  const bool tampered =
      !verify_release_signature("other", good, "SHA256SUMS", testing::release_config());
  const bool garbage =
      !verify_release_signature(DATA, "garbage", "SHA256SUMS", testing::release_config());
  const bool cut =
      !verify_release_signature(DATA, good.substr(0, 120), "SHA256SUMS", testing::release_config());
  // This must be the file's only content. It proves that nothing else was written and that the
  // descriptor still works.
  std::fputs("after\n", stderr);
  std::fflush(stderr);

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Checked only after standard error is restored, so gtest's own messages are not captured.
  EXPECT_TRUE(tampered && garbage && cut);
  EXPECT_EQ(simhost::read_whole_file(captured).value_or(""), "after\n");
}

}  // namespace
}  // namespace kobrethun
