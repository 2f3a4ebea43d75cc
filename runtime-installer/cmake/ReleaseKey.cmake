# A build with a key that cannot verify anything, or could stop verifying one day, is refused.
# Needs the imported target PkgConfig::RNP.
set(KOBRETHUN_RELEASE_KEY_CHECK_SOURCE ${CMAKE_CURRENT_LIST_DIR}/release_key_check.cpp)

function(kobrethun_check_release_key key_file fingerprint)
  set(release_key_hint "pass -DKOBRETHUN_RELEASE_PUBLIC_KEY=<armoured public key file> and -DKOBRETHUN_RELEASE_FINGERPRINT=<the 40 hexadecimal digits of its primary key's fingerprint>")
  if(NOT fingerprint MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "KOBRETHUN_RELEASE_FINGERPRINT \"${fingerprint}\" is not 40 hexadecimal digits; ${release_key_hint}")
  endif()
  string(LENGTH "${fingerprint}" release_fingerprint_length)
  if(NOT release_fingerprint_length EQUAL 40)
    message(FATAL_ERROR "KOBRETHUN_RELEASE_FINGERPRINT \"${fingerprint}\" is not 40 hexadecimal digits; ${release_key_hint}")
  endif()
  if(NOT EXISTS "${key_file}" OR IS_DIRECTORY "${key_file}")
    message(FATAL_ERROR "the release public key file ${key_file} does not exist; ${release_key_hint}")
  endif()
  try_run(release_key_run release_key_compiled
    ${CMAKE_CURRENT_BINARY_DIR}/release-key-check
    ${KOBRETHUN_RELEASE_KEY_CHECK_SOURCE}
    LINK_LIBRARIES PkgConfig::RNP
    CXX_STANDARD 23
    COMPILE_OUTPUT_VARIABLE release_key_compile_output
    RUN_OUTPUT_VARIABLE release_key_report
    ARGS "${key_file}")
  if(NOT release_key_compiled OR NOT release_key_run EQUAL 0)
    message(FATAL_ERROR "the release key check could not run:\n${release_key_compile_output}")
  endif()
  string(TOUPPER "${fingerprint}" release_fingerprint_upper)
  if(NOT release_key_report MATCHES "^primaries=1\n")
    message(FATAL_ERROR "${key_file} must hold exactly one OpenPGP primary public key; ${release_key_hint}")
  endif()
  if(NOT release_key_report MATCHES "fingerprint=${release_fingerprint_upper}\n")
    message(FATAL_ERROR "the primary key in ${key_file} does not have the fingerprint ${fingerprint}; ${release_key_hint}")
  endif()
  if(NOT release_key_report MATCHES "expires=0\n")
    message(FATAL_ERROR "the release key in ${key_file} has an expiry date; librnp would refuse its signatures once it passes: pass a key that never expires")
  endif()
  if(NOT release_key_report MATCHES "revoked=0\n")
    message(FATAL_ERROR "the release key in ${key_file} carries a revocation; pass a key that is not revoked")
  endif()
endfunction()
