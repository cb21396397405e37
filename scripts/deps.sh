#!/usr/bin/env bash
# Installs the Debian packages corvane needs to build, test and run, only those missing.
set -euo pipefail
pkgs=(build-essential g++ cmake ninja-build pkg-config ccache git
      libxml2-dev libcurl4-openssl-dev libssl-dev openssl ca-certificates
      nlohmann-json3-dev libfmt-dev uuid-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      python3 procps)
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
