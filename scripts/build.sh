#!/usr/bin/env bash
# build.sh <dir> [sanitizers] [targets...]: configures and builds one tree (all of it when no
# target is named). Sanitizers: address,undefined or thread. CORVANE_BUILD_TYPE overrides the
# build type (RelWithDebInfo; Debug with sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
san=${2:-}
shift $(( $# < 2 ? $# : 2 ))
type=RelWithDebInfo
[ -n "$san" ] && type=Debug
type=${CORVANE_BUILD_TYPE:-$type}
# Let ccache reuse objects between checkouts of the tree (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCORVANE_SANITIZE="$san" >/dev/null
ninja -C "$dir" "$@"
