#!/usr/bin/env bash
# Fetches the libsigrok release tarball from Debian's source archive into
# DIR and checks it against the known checksum. Only the upstream tarball is
# used: the Debian revision's own files are neither needed nor always served.
set -euo pipefail

dir=${1:?usage: fetch-libsigrok.sh DIR}
tarball=libsigrok_0.5.2.orig.tar.gz
sha256=4d341f90b6220d3e8cb251dacf726c41165285612248f2c52d15df4590a1ce3c

mkdir -p "$dir"
cd "$dir"
if [ ! -f "$tarball" ]; then
	# apt-get fails on the missing Debian revision files even when the
	# tarball arrived, so judge by the tarball, not by the exit status.
	apt-get source --download-only libsigrok >fetch.log 2>&1 || true
	if [ ! -f "$tarball" ]; then
		echo "fetch-libsigrok: $tarball could not be downloaded; see $dir/fetch.log" >&2
		echo "fetch-libsigrok: are source entries enabled? Run scripts/install-deps.sh" >&2
		exit 1
	fi
fi
if ! echo "$sha256  $tarball" | sha256sum --check --status; then
	echo "fetch-libsigrok: $tarball does not match its SHA-256 checksum" >&2
	mv -f "$tarball" "$tarball.rejected"
	exit 1
fi
