# Sourced by smoke.sh and campaign.sh: each target with the dictionary of its format.
FUZZ_TARGETS=(
  "manifest json"
  "sha256sums checksums"
  "image_checksum checksums"
  "provision_line provision"
  "provision_cutter provision"
  "console_decode console"
  "host_tools host_tools"
  "setup_json json"
  "content_length number"
  "url_rules url"
  "release_signature armour"
  "brotli_decode brotli"
  "asset_serving asset_path"
  "semver semver"
)
# Any crash, leak, undefined behaviour or input slower than a second (FUZZ_TIMEOUT) fails the run.
FUZZ_FLAGS=(-timeout="${FUZZ_TIMEOUT:-1}" -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
