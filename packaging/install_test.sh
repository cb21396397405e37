#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR: `cmake --install` into a scratch root under another
# prefix: the file list, the unit's rewritten paths, the configuration kept on a second install,
# and the unit's configuration check against the installed program.
set -euo pipefail
build=$1
src=$2
prefix=/opt/corvane-test
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$tmp/install1.log"

want=$(printf '%s\n' \
  bin/corvane \
  etc/corvane/corvane.xml \
  lib/systemd/system/corvane.service \
  lib/systemd/system/corvane@.service \
  libexec/corvane/corvane-checkconfig \
  share/corvane/corvane.xml \
  share/corvane/grafana/corvane.json \
  share/corvane/prometheus/corvane.rules.yml \
  share/doc/corvane/changelog.gz \
  share/doc/corvane/configuration.md \
  share/doc/corvane/copyright \
  share/doc/corvane/examples/corvane.xml \
  share/doc/corvane/metrics.md \
  share/doc/corvane/operations.md \
  share/lintian/overrides/corvane \
  share/man/man8/corvane.8.gz)
got=$(cd "$root$prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"

config=$root$prefix/etc/corvane/corvane.xml
cmp -s "$config" "$src/examples/corvane.xml" || fail "installed configuration is not the example"
[ "$(stat -c %a "$config")" = 640 ] || fail "configuration mode $(stat -c %a "$config"), want 640"
[ -x "$root$prefix/libexec/corvane/corvane-checkconfig" ] || fail "checker not executable"
zcat "$root$prefix/share/man/man8/corvane.8.gz" | grep -q '^\.TH "CORVANE" "8"' ||
  fail "man page has no .TH CORVANE 8 header"

# Every path in the units follows the prefix; none of the package's /usr or /etc paths is left.
unit=$root$prefix/lib/systemd/system/corvane.service
template=$root$prefix/lib/systemd/system/corvane@.service
for line in \
  "$unit:ExecStart=$prefix/bin/corvane -config $prefix/etc/corvane/corvane.xml" \
  "$unit:ExecStartPre=$prefix/libexec/corvane/corvane-checkconfig $prefix/etc/corvane/corvane.xml" \
  "$template:ExecStart=$prefix/bin/corvane -config $prefix/etc/corvane/%i.xml -hostname %H-%i" \
  "$template:ExecStartPre=$prefix/libexec/corvane/corvane-checkconfig $prefix/etc/corvane/%i.xml"; do
  grep -qxF "${line#*:}" "${line%%:*}" || fail "$(basename "${line%%:*}") lacks: ${line#*:}"
done
for u in "$unit" "$template"; do
  if grep -E '(^|[ =])/(usr|etc)/' "$u" | grep -v '^#'; then fail "$u keeps package paths"; fi
done

# An administrator's configuration survives the next install.
echo '<!-- edited -->' >>"$config"
edited=$(cat "$config")
DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$tmp/install2.log"
[ "$(cat "$config")" = "$edited" ] || fail "second install replaced the configuration"
grep -qF "Keeping: $config" "$tmp/install2.log" || fail "second install did not say it kept it"

# The unit's start check: only a configuration that loads and that the start accepts passes.
# The example logs to /var/log/corvane, which the unit makes; here a directory of the test's.
check=$root$prefix/libexec/corvane/corvane-checkconfig
mkdir "$tmp/log"
sed "s#<LogDirectory>[^<]*<#<LogDirectory>$tmp/log<#" "$config" >"$tmp/example.xml"
"$check" "$tmp/example.xml" 2>"$tmp/err" || fail "checker refused the example: $(cat "$tmp/err")"
[ -z "$(ls -A "$tmp/log")" ] || fail "checker created files in the log directory"
[ ! -s "$tmp/err" ] || fail "checker wrote on success: $(cat "$tmp/err")"
printf '<corvane><Features/></corvane>\n' >"$tmp/broken.xml"
for c in "$tmp/broken.xml" "$tmp/missing.xml"; do
  if "$check" "$c" 2>"$tmp/err"; then fail "checker accepted $c"; fi
  grep -q '^Config parse test failed with: ' "$tmp/err" || fail "checker stderr for $c: $(cat "$tmp/err")"
done
# What loads but the start refuses fails the check too, with the start's message.
sed 's#<TopLogLevel>[^<]*<#<TopLogLevel>Info<#' "$tmp/example.xml" >"$tmp/level.xml"
if "$check" "$tmp/level.xml" 2>"$tmp/err"; then fail "checker accepted TopLogLevel Info"; fi
[ "$(cat "$tmp/err")" = "error converting configuration log level: failed to match error string value: Info" ] ||
  fail "checker stderr for TopLogLevel Info: $(cat "$tmp/err")"

echo "install tree OK"
