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
		# apt's own error names the cause, such as a failed name lookup
		# when offline: the one about the tarball, or else all of them.
		errors=$(grep -F "$tarball" fetch.log | grep '^E: ' || grep '^E: ' fetch.log || tail -n 5 fetch.log)
		echo "fetch-libsigrok: $tarball could not be downloaded (the whole log is $dir/fetch.log):" >&2
		sed 's/^/  /' <<<"$errors" >&2
		if grep -qE "deb-src|Unable to find a source package" fetch.log; then
			echo "fetch-libsigrok: Debian's source entries are not enabled; scripts/install-deps.sh enables them." >&2
		fi
		echo "fetch-libsigrok: without network access, copy $tarball (from a Debian mirror's" >&2
		echo "  pool/main/libs/libsigrok/) into $dir and build again." >&2
		exit 1
	fi
fi
if ! echo "$sha256  $tarball" | sha256sum --check --status; then
	echo "fetch-libsigrok: $tarball does not match its SHA-256 checksum" >&2
	mv -f "$tarball" "$tarball.rejected"
	exit 1
fi
