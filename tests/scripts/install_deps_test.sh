#!/usr/bin/env bash
# scripts/install-deps.sh must leave apt alone when everything is in place,
# so that a lab computer without internet access can run the quick start.
# dpkg-query, apt-cache and apt-get are stand-ins that record what apt was
# asked; the machine's own source entries are looked at as they are.
set -euo pipefail

install_deps=$1
# As root only: otherwise the script asks sudo, which does not see the
# stand-ins.
[ "$(id -u)" -eq 0 ] || exit 77

fakes=$(mktemp -d)
trap 'rm -rf "$fakes"' EXIT
cat >"$fakes/dpkg-query" <<'FAKE'
#!/bin/sh
for package; do :; done
case " $FAKE_MISSING " in
*" $package "*) exit 1 ;;
esac
printf 'install ok installed'
FAKE
cat >"$fakes/apt-cache" <<'FAKE'
#!/bin/sh
[ "$FAKE_SOURCES_KNOWN" = 1 ] && echo "Package: libsigrok"
exit 0
FAKE
cat >"$fakes/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
FAKE
chmod +x "$fakes"/*

# Runs install-deps.sh and prints what apt-get was asked, one line a call.
run() {
	: >"$fakes/log"
	env PATH="$fakes:$PATH" FAKE_LOG="$fakes/log" "$@" "$install_deps" >/dev/null
	cat "$fakes/log"
}

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

asked=$(run env FAKE_MISSING= FAKE_SOURCES_KNOWN=1)
[ -z "$asked" ] || fail "nothing missing, yet apt-get was asked: $asked"

asked=$(run env FAKE_MISSING="help2man" FAKE_SOURCES_KNOWN=1)
[ "$(head -1 <<<"$asked")" = "apt-get update -q" ] || fail "a missing package without an update: $asked"
grep -q '^apt-get install .* help2man$' <<<"$asked" || fail "the missing package was not installed: $asked"
[ -e /var/lib/morvane-deps/sources-updated ] || fail "no stamp after the update"

# Sources unknown to apt but already looked for: the stamp, which apt does
# not delete, keeps it from asking again.
asked=$(run env FAKE_MISSING= FAKE_SOURCES_KNOWN=0)
[ -z "$asked" ] || fail "sources looked for already, yet apt-get was asked: $asked"
