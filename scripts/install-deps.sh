#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the emulated
# analyzers need, and makes Debian's source packages reachable so that the
# libsigrok release can be fetched. Safe to run again: it only installs what
# is missing.
set -euo pipefail

packages=(
	build-essential cmake ninja-build pkg-config git ca-certificates
	autoconf automake libtool autoconf-archive
	libglib2.0-dev libzip-dev libusb-1.0-0-dev
	umockdev libumockdev-dev usbutils
	libspdlog-dev libfmt-dev libcli11-dev
	libgtest-dev libgmock-dev libbenchmark-dev valgrind
	clang libclang-rt-14-dev iproute2
	dpkg-dev help2man
	sigrok-cli pulseview xvfb xauth xdotool
)

if [ "$(id -u)" -ne 0 ]; then
	SUDO=sudo
else
	SUDO=
fi

# deb-src entries mirroring the machine's own deb822 sources, saved beside them.
enable_source_entries() {
	local changed=0 src dst
	for src in /etc/apt/sources.list.d/*.sources; do
		[ -e "$src" ] || continue
		case "$src" in *-src.sources) continue ;; esac
		grep -q '^Types:.*\bdeb\b' "$src" || continue
		dst="${src%.sources}-src.sources"
		[ -e "$dst" ] && continue
		sed -e 's/^Types:.*/Types: deb-src/' "$src" | $SUDO tee "$dst" >/dev/null
		changed=1
	done
	# One-line style configuration, for machines that still use it.
	if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list &&
		[ ! -e /etc/apt/sources.list.d/morvane-src.list ]; then
		sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
			$SUDO tee /etc/apt/sources.list.d/morvane-src.list >/dev/null
		changed=1
	fi
	echo "$changed"
}

missing=()
for p in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# libsigrok's source package is known once the lists were fetched with the
# deb-src entries in place; the stamp records that this was done, so that a
# mirror that serves no sources is not asked again at every run. It lives
# outside apt's own lists directory, which every `apt-get update` empties of
# what apt did not write.
sources_known() {
	apt-cache showsrc libsigrok 2>/dev/null | grep -q '^Package: libsigrok$'
}
src_changed=$(enable_source_entries)
stamp_dir=/var/lib/morvane-deps
stamp=$stamp_dir/sources-updated
# Offline machines where everything is in place must not need the network.
if [ "${#missing[@]}" -gt 0 ] || [ "$src_changed" = 1 ] ||
	{ [ ! -e "$stamp" ] && ! sources_known; }; then
	$SUDO apt-get update -q
	$SUDO mkdir -p "$stamp_dir"
	$SUDO touch "$stamp"
fi
if [ "${#missing[@]}" -gt 0 ]; then
	echo "Installing: ${missing[*]}"
	$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
