#!/usr/bin/env bash
# A long campaign: every target for FUZZ_SECONDS (default an hour) on all cores, its corpus kept
# outside the tree in FUZZ_CORPUS (default ~/.cache/kobrethun-fuzz) so the next campaign resumes.
# Usage: fuzz/campaign.sh [build dir]
set -euo pipefail
export FUZZ_SECONDS=${FUZZ_SECONDS:-3600}
export FUZZ_JOBS=${FUZZ_JOBS:-$(nproc)}
export FUZZ_CORPUS=${FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/kobrethun-fuzz}
mkdir -p "$FUZZ_CORPUS"
exec "$(dirname "$0")/smoke.sh" "$@"
