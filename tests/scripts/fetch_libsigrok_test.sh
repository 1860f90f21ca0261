#!/usr/bin/env bash
# scripts/fetch-libsigrok.sh, when apt cannot fetch the release tarball, must
# pass on apt's own reason (offline: a failed name lookup) and say where the
# tarball can be put by hand; it speaks of source entries only when those are
# what is missing. apt-get is a stand-in that fails as apt does.
set -euo pipefail

fetch=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/sh
cat "$FAKE_OUTPUT"
exit 100
FAKE
chmod +x "$work/bin/apt-get"

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

offline="Err:2 http://deb.debian.org/debian bookworm/main libsigrok 0.5.2-4 (tar)
  Temporary failure resolving 'deb.debian.org'
E: Failed to fetch http://deb.debian.org/debian/pool/main/libs/libsigrok/libsigrok_0.5.2-4.dsc  Temporary failure resolving 'deb.debian.org'
E: Failed to fetch http://deb.debian.org/debian/pool/main/libs/libsigrok/libsigrok_0.5.2.orig.tar.gz  Temporary failure resolving 'deb.debian.org'
E: Failed to fetch some archives."
no_sources="Reading package lists...
E: You must put some 'deb-src' URIs in your sources.list"

# case | apt's output | what the message must hold | what it must not
cases=(
	offline "$offline" "libsigrok_0.5.2.orig.tar.gz  Temporary failure resolving 'deb.debian.org'" "source entries"
	no-sources "$no_sources" "source entries are not enabled; scripts/install-deps.sh" "resolving"
)
for ((i = 0; i < ${#cases[@]}; i += 4)); do
	name=${cases[i]} output=${cases[i + 1]} expected=${cases[i + 2]} unexpected=${cases[i + 3]}
	printf '%s\n' "$output" >"$work/$name.out"
	dir=$work/$name/download
	if message=$(env PATH="$work/bin:$PATH" FAKE_OUTPUT="$work/$name.out" "$fetch" "$dir" 2>&1); then
		fail "$name: the fetch succeeded without the tarball"
	fi
	grep -qF -- "$expected" <<<"$message" || fail "$name: the message lacks '$expected':"$'\n'"$message"
	if grep -qF -- "$unexpected" <<<"$message"; then
		fail "$name: the message speaks of '$unexpected':"$'\n'"$message"
	fi
	grep -qF "copy libsigrok_0.5.2.orig.tar.gz" <<<"$message" && grep -qF "into $dir" <<<"$message" ||
		fail "$name: the message does not say where to put the tarball:"$'\n'"$message"
done
