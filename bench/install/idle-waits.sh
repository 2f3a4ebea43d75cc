#!/usr/bin/env bash
# Runs the install benchmark under strace and adds up, for every child the install started, the
# time from the child's end to its reaping: the time the install spent waiting on children that
# had already ended. strace slows each system call a little; the lag it shows is the poll's.
#
#   bench/install/idle-waits.sh BENCH-INSTALL [image MiB] [tarball MiB]
set -euo pipefail
bench=${1:?usage: idle-waits.sh BENCH-INSTALL [image MiB] [tarball MiB]}
shift
trace=$(mktemp)
out=$(mktemp)
trap 'rm -f "$trace" "$out"' EXIT

strace -f -ttt -q -o "$trace" -e trace=process "$bench" "$@" | tee "$out"
read -r from to < <(sed -n 's/.*install ran (epoch s) *//p' "$out")

awk -v from="$from" -v to="$to" '
  NR == 1 { group[$1] = 1 }
  {
    tid = $1; ts = $2
    # A call split by another thread: its flags on the first half, its result on the second.
    if ($0 ~ /<unfinished \.\.\.>$/) { pending[tid] = $0; next }
    line = $0
    if ($0 ~ /<\.\.\. [a-z0-9]+ resumed>/) { line = pending[tid] " " $0; delete pending[tid] }
    ret = line; sub(/.*\) += /, "", ret); sub(/ .*/, "", ret)
  }
  line ~ /(clone3?|vfork|fork)\(/ && group[tid] && ret + 0 > 0 {
    if (line ~ /CLONE_THREAD/) group[ret] = 1; else child[ret] = 1
  }
  line ~ /execve\(/ && ret == "0" {
    name = line; sub(/^[^"]*"/, "", name); sub(/".*/, "", name); sub(/.*\//, "", name)
    if (!(tid in program)) program[tid] = name
  }
  / \+\+\+ (exited|killed)/ { ended[tid] = ts }
  line ~ /wait4\(/ && group[tid] && ret + 0 > 0 { reaped[ret] = ts }
  END {
    for (p in child) {
      if (!(p in ended) || !(p in reaped) || ended[p] < from || ended[p] > to) continue
      lag = (reaped[p] - ended[p]) * 1000
      if (lag < 0) lag = 0
      n[program[p]]++; sum[program[p]] += lag
      if (lag > worst[program[p]]) worst[program[p]] = lag
      total += lag; count++
    }
    printf "waiting on children that had already ended (strace, per reaped child)\n"
    for (name in n)
      printf "  %-14s %3d children  %9.1f ms in total  %7.1f ms at most\n", name, n[name], sum[name], worst[name]
    printf "  all            %3d children  %9.1f ms in total  (target < 50 ms)\n", count, total
  }' "$trace"
