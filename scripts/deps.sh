#!/usr/bin/env bash
# deps.sh [demo]: installs the Debian packages corvane needs, only those missing. With "demo",
# only what configuring, building the service and running the demo take; otherwise also what
# the suite and the package build take (file and dpkg-dev for cpack's DEB generator, clang and
# its fuzzing runtime for fuzz/run.sh).
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config ccache
      libxml2-dev libcurl4-openssl-dev libssl-dev openssl ca-certificates
      nlohmann-json3-dev libfmt-dev uuid-dev libmicrohttpd-dev libgtest-dev libgmock-dev
      libbenchmark-dev
      python3 procps curl)
if [ "${1:-}" != demo ]; then
  # prometheus: its server and promtool, for the metrics end-to-end test and the rules' tests.
  # prometheus-alertmanager: the alert rules' end-to-end test.
  # nginx and its stream module: the platform stand-in of bench/scale.
  # chromium: the headless browser of the status page's end-to-end test.
  pkgs+=(build-essential git file dpkg-dev clang-format clang-14 libclang-rt-14-dev prometheus
         prometheus-alertmanager nginx libnginx-mod-stream chromium)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
