#!/usr/bin/env bash
# deb_test.sh BUILD_DIR SOURCE_DIR: builds the Debian package with cpack from the build tree and
# checks what dpkg would see: the file list and modes, no conffile, the Depends line against the
# libraries the program really links, the maintainer scripts, the unit, and lintian's verdict.
set -euo pipefail
build=$1
src=$2
for tool in cpack dpkg-deb readelf; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/out/corvane_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "want one corvane_*.deb, got: ${debs[*]}"
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(field Package)" = corvane ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"

# Regular files with their modes; every entry belongs to root.
want=$(printf '%s\n' \
  "-rw-r--r-- /lib/systemd/system/corvane.service" \
  "-rw-r--r-- /lib/systemd/system/corvane@.service" \
  "-rwxr-xr-x /usr/bin/corvane" \
  "-rw-r--r-- /usr/share/corvane/corvane.xml" \
  "-rw-r--r-- /usr/share/doc/corvane/changelog.gz" \
  "-rw-r--r-- /usr/share/doc/corvane/configuration.md" \
  "-rw-r--r-- /usr/share/doc/corvane/copyright" \
  "-rw-r--r-- /usr/share/lintian/overrides/corvane" \
  "-rw-r--r-- /usr/share/doc/corvane/examples/corvane.xml" \
  "-rw-r--r-- /usr/share/doc/corvane/metrics.md" \
  "-rw-r--r-- /usr/share/doc/corvane/operations.md" \
  "-rw-r--r-- /usr/share/corvane/prometheus/corvane.rules.yml" \
  "-rw-r--r-- /usr/share/corvane/grafana/corvane.json" \
  "-rwxr-xr-x /usr/libexec/corvane/corvane-checkconfig" \
  "-rw-r--r-- /usr/share/man/man8/corvane.8.gz" | LC_ALL=C sort -k2)
dpkg-deb -c "$deb" >"$tmp/contents"
got=$(awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $1, $6 }' "$tmp/contents" | LC_ALL=C sort -k2)
[ "$got" = "$want" ] || fail "package files differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
if awk '$2 != "root/root"' "$tmp/contents" | grep .; then fail "entries not owned by root"; fi

mkdir "$tmp/root" "$tmp/control"
dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -e "$deb" "$tmp/control"

# The configuration is made by postinst, so that no upgrade stops at dpkg's conffile question.
[ ! -e "$tmp/control/conffiles" ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
cmp -s "$tmp/root/usr/share/corvane/corvane.xml" "$src/examples/corvane.xml" ||
  fail "packaged configuration is not the example"
[ "$(zcat "$tmp/root/usr/share/doc/corvane/changelog.gz" | head -1)" = \
  "corvane ($version) unstable; urgency=medium" ] || fail "changelog does not open with $version"

# Every library the program links must come with a package in Depends.
depends=$(field Depends)
declare -A pkgOf=(
  [libc.so.6]=libc6 [libm.so.6]=libc6 [libstdc++.so.6]=libstdc++6 [libgcc_s.so.1]=libgcc-s1
  [libxml2.so.2]=libxml2 [libcurl.so.4]=libcurl4 [libssl.so.3]=libssl3 [libcrypto.so.3]=libssl3
  [libfmt.so.9]=libfmt9 [libuuid.so.1]=libuuid1 [libmicrohttpd.so.12]=libmicrohttpd12
  [libz.so.1]=zlib1g)
needed=$(for b in usr/bin/corvane usr/libexec/corvane/corvane-checkconfig; do
  readelf -d "$tmp/root/$b" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
done | sort -u)
[ -n "$needed" ] || fail "readelf found no NEEDED entries"
depNames=$(echo "$depends" | tr ',' '\n' | sed 's/([^)]*)//; s/^ *//; s/ *$//')
has() { grep -qxF "$1" <<<"$depNames"; }
for lib in $needed; do
  pkg=${pkgOf[$lib]:-}
  [ -n "$pkg" ] || fail "no Debian package known for $lib (add it to the hand-written list)"
  has "$pkg" || fail "Depends lacks $pkg for $lib: $depends"
done
has adduser || fail "Depends lacks adduser: $depends"

for s in postinst prerm postrm; do
  f=$tmp/control/$s
  [ -f "$f" ] || fail "no $s"
  [ "$(stat -c %a "$f")" = 755 ] || fail "$s mode $(stat -c %a "$f")"
  sh -n "$f" || fail "$s does not parse"
done
grep -q 'adduser --system --group .* corvane$' "$tmp/control/postinst" ||
  fail "postinst does not create the corvane system user"
grep -qF 'install -m 0640 -o root -g corvane /usr/share/corvane/corvane.xml /etc/corvane/corvane.xml' \
  "$tmp/control/postinst" || fail "postinst does not make the configuration for group corvane"
# Units are enabled through deb-systemd-helper and started through deb-systemd-invoke, which
# keep the administrator's choices and policy-rc.d; only daemon-reload goes to systemctl.
if grep -nE '^[^#]*\bsystemctl\b' "$tmp/control"/{postinst,prerm,postrm} | grep -v daemon-reload; then
  fail "maintainer scripts call systemctl"
fi

for name in corvane.service corvane@.service; do
  unit=$tmp/root/lib/systemd/system/$name
  cmp -s "$unit" "$src/packaging/$name" || fail "packaged $name differs from the source"
  # A watcher comes back from any end it was not asked for, SIGTERM and a clean exit included.
  grep -qx 'Restart=always' "$unit" || fail "$name does not restart always"
  # The descriptors the pools need at a few thousand targets, above systemd's default 1024.
  grep -qx 'LimitNOFILE=65536' "$unit" || fail "$name does not raise the descriptor limit"
done
grep -qxF 'ExecStart=/usr/bin/corvane -config /etc/corvane/%i.xml -hostname %H-%i' \
  "$tmp/root/lib/systemd/system/corvane@.service" || fail "template's ExecStart"
grep -qxF 'LogsDirectory=corvane/%i' "$tmp/root/lib/systemd/system/corvane@.service" ||
  fail "template's log directory"
if command -v systemd-analyze >/dev/null; then
  # Verified against the host's targets, with the unit's programs taken from the unpacked
  # package; verify reports unknown settings and values without failing, so any output fails.
  # The template is verified as an instance of it.
  for name in corvane.service corvane@.service:corvane@check.service; do
    src_name=${name%%:*} as=${name##*:}
    sed -e "s#/usr/bin/#$tmp/root/usr/bin/#g" -e "s#/usr/libexec/#$tmp/root/usr/libexec/#g" \
      "$tmp/root/lib/systemd/system/$src_name" >"$tmp/$as"
    (cd "$tmp" && systemd-analyze verify --man=no "$tmp/$as") >"$tmp/verify" 2>&1 ||
      { cat "$tmp/verify" >&2; fail "systemd-analyze verify $as"; }
    if grep . "$tmp/verify"; then fail "systemd-analyze verify complained about $as"; fi
  done
fi

if command -v lintian >/dev/null; then
  # Errors and warnings only; the overrides shipped in the package hold for lintian too.
  lintian "$deb" >"$tmp/lintian" 2>&1 || { cat "$tmp/lintian" >&2; fail "lintian failed"; }
  if grep -E '^[EW]: ' "$tmp/lintian"; then fail "lintian complains"; fi
fi

echo "package OK: $(basename "$deb"), Depends: $depends"
