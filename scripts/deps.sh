#!/usr/bin/env bash
# deps.sh [demo]: installs the Debian packages corvane needs, only those missing. With "demo",
# only what configuring, building the service and running the demo take; otherwise also what
# the suite and the package build take (file and dpkg-dev for cpack's DEB generator, clang and
# its fuzzing runtime for fuzz/run.sh). The services those packages bring (nginx, Prometheus,
# the Alertmanager) are left stopped and disabled.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config ccache
      libxml2-dev libcurl4-openssl-dev libssl-dev openssl ca-certificates
      nlohmann-json3-dev libfmt-dev uuid-dev libmicrohttpd-dev libgtest-dev libgmock-dev
      zlib1g-dev libbenchmark-dev
      python3 procps curl)
if [ "${1:-}" != demo ]; then
  # prometheus: its server and promtool, for the metrics end-to-end test and the rules' tests.
  # prometheus-alertmanager: the alert rules' end-to-end test.
  # nginx and its stream module: the platform stand-in of bench/scale.
  # chromium: the headless browser of the status page's end-to-end test.
  # lintian: the package test's check of the .deb.
  pkgs+=(build-essential git file dpkg-dev clang-format clang-14 libclang-rt-14-dev prometheus
         prometheus-alertmanager nginx libnginx-mod-stream chromium lintian)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# nginx, prometheus and the alertmanager would start at once and at every boot, nginx on port 80
# of every interface; the tests start their own on loopback. So nothing installed here may
# start while apt-get runs (a policy-rc.d, unless the machine has one of its own), and the
# services of the packages it brought are disabled afterwards (but systemd's own, should it
# come in). Services that were there before stay as they were.
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}'; }
before=$(installed)
policy=/usr/sbin/policy-rc.d
if [ ! -e $policy ]; then
  trap '$sudo rm -f $policy' EXIT
  printf '#!/bin/sh\n# scripts/deps.sh: no service starts while it installs packages\nexit 101\n' |
    $sudo tee $policy >/dev/null
  $sudo chmod 0755 $policy
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
disabled=()
for pkg in $(LC_ALL=C comm -13 <(echo "$before" | LC_ALL=C sort) <(installed | LC_ALL=C sort)); do
  case $pkg in systemd | systemd-sysv | udev) continue ;; esac
  files=$(dpkg -L "$pkg")
  units=$(grep -E '^(/usr)?/lib/systemd/system/[^/]+\.(service|socket|timer)$' <<<"$files" || true)
  # A package without a service unit (procps, x11-common) has boot scripts, not services.
  [ -n "$units" ] || continue
  for unit in $units; do
    unit=${unit##*/}
    if [ -d /run/systemd/system ]; then
      $sudo systemctl disable --now --quiet "$unit" 2>/dev/null || true
    else
      $sudo deb-systemd-helper disable "$unit" 2>/dev/null || true
    fi
    disabled+=("$unit")
  done
  for script in $(grep -E '^/etc/init\.d/[^/]+$' <<<"$files" || true); do
    $sudo update-rc.d "${script##*/}" disable >/dev/null 2>&1 || true
    [ -d /run/systemd/system ] || $sudo invoke-rc.d --quiet "${script##*/}" stop >/dev/null 2>&1 || true
  done
done
[ ${#disabled[@]} -eq 0 ] ||
  echo "not started, not enabled (the tests start their own on loopback): ${disabled[*]}"
