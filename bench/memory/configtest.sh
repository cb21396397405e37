#!/usr/bin/env bash
# Peak resident memory and time of `corvane -configtest` on a generated configuration of N targets
# (genconfig.py: every fifth a Carbon target, history and swimlanes on, one swimlane trap per ten
# targets), for one binary or, side by side in one run, two: three runs each, alternating, with
# the medians and the ratio. Nothing is started but the check itself.
# Usage: bench/memory/configtest.sh [N] [binary] [before-binary]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
n="${1:-100000}"
bins=("${2:-$root/build/src/corvane/corvane}")
[ -n "${3:-}" ] && bins+=("$3")
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$here/genconfig.py" "$n" "$work" >"$work/corvane.xml"
echo "configuration: $n targets, $(($(stat -c %s "$work/corvane.xml") / 1000)) kB"

declare -A kb secs
for run in 1 2 3; do
  for b in "${bins[@]}"; do
    out="$(/usr/bin/time -f '%M %e' "$b" -configtest -config "$work/corvane.xml" 2>&1 >"$work/stdout")"
    grep -q "Config parse test succeeded." "$work/stdout" || { cat "$work/stdout" >&2; exit 1; }
    read -r k s <<<"$(tail -1 <<<"$out")"
    kb[$b]+="$k "
    secs[$b]+="$s "
  done
done
median() { tr ' ' '\n' | grep . | sort -n | sed -n 2p; }
first=""
for b in "${bins[@]}"; do
  m="$(median <<<"${kb[$b]}")"
  t="$(median <<<"${secs[$b]}")"
  line="$b: peak RSS $((m / 1000)) MB, $t s (median of 3; runs ${kb[$b]% } kB)"
  if [ -n "$first" ]; then
    line+="; over the first: $(awk -v a="$m" -v b="$first" 'BEGIN { printf "%.2fx", a / b }')"
  fi
  first="${first:-$m}"
  echo "$line"
done
