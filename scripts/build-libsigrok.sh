#!/usr/bin/env bash
# Builds libsigrok 0.5.2 with our tandrel-vexlo-analyzer driver as its only
# hardware driver and installs it into PREFIX.
#
# The configured tree in WORKDIR is kept: later runs only copy the driver's
# changed files into it and rebuild, so a driver change costs a few seconds.
set -euo pipefail

usage="usage: build-libsigrok.sh DOWNLOAD_DIR WORKDIR PREFIX DRIVER_DIR"
download=${1:?$usage}
work=${2:?$usage}
prefix=${3:?$usage}
driver=${4:?$usage}

here=$(cd "$(dirname "$0")" && pwd)
name=tandrel-vexlo-analyzer
src="$work/libsigrok-0.5.2"
jobs=$(nproc)

"$here/fetch-libsigrok.sh" "$download"

register_driver() {
	# configure.ac: one SR_DRIVER line beside the others.
	sed -i "/^SR_DRIVER(\[Agilent DMM\]/i SR_DRIVER([Tandrel Vexlo analyzer], [$name], [libusb])" \
		"$src/configure.ac"
	grep -q "\[$name\]" "$src/configure.ac"

	# Makefile.am: the driver's sources, before the first driver's block.
	local sources="" f
	for f in "$driver"/*.[ch]; do
		sources+="	src/hardware/$name/$(basename "$f") \\"$'\n'
	done
	sources=${sources%$' \\\n'}
	local block="if HW_TANDREL_VEXLO_ANALYZER"$'\n'"src_libdrivers_la_SOURCES += \\"$'\n'"$sources"$'\n'"endif"
	awk -v block="$block" '
		!done && /^if HW_/ { print block; done = 1 }
		{ print }
	' "$src/Makefile.am" >"$src/Makefile.am.new"
	mv "$src/Makefile.am.new" "$src/Makefile.am"
	grep -q HW_TANDREL_VEXLO_ANALYZER "$src/Makefile.am"
}

# A new driver file changes Makefile.am, and configure takes the compiler
# flags (the hardening ones the CMake build passes in the environment), so
# the tree is set up again when either changes.
sources_list=$(cd "$driver" && ls -1 *.[ch] | sort | tr '\n' ' ')
configured_as="$sources_list
CFLAGS=${CFLAGS-} CPPFLAGS=${CPPFLAGS-} LDFLAGS=${LDFLAGS-}"
if [ ! -f "$work/configured" ] || [ "$(cat "$work/configured")" != "$configured_as" ]; then
	rm -rf "$src" "$work/configured"
	mkdir -p "$work"
	tar -xzf "$download/libsigrok_0.5.2.orig.tar.gz" -C "$work"
	mkdir -p "$src/src/hardware/$name"
	cp "$driver"/*.[ch] "$src/src/hardware/$name/"
	register_driver
	(cd "$src" && autoreconf -fi >"$work/autoreconf.log" 2>&1) ||
		{ cat "$work/autoreconf.log" >&2; exit 1; }
	# configure takes the version from git when it finds a repository
	# around the sources: kept from ours, it gives the release's own.
	(cd "$src" && GIT_CEILING_DIRECTORIES="$work" ./configure --prefix="$prefix" \
		--enable-all-drivers=no --enable-$name \
		--disable-cxx --disable-python --disable-ruby --disable-java \
		>"$work/configure.log" 2>&1) ||
		{ cat "$work/configure.log" >&2; exit 1; }
	grep -Eq "^ *- $name\.* *yes" "$work/configure.log" ||
		{ echo "build-libsigrok: the driver was not enabled" >&2; exit 1; }
	echo "$configured_as" >"$work/configured"
else
	# Copy only what changed, so that make rebuilds only that.
	for f in "$driver"/*.[ch]; do
		cmp -s "$f" "$src/src/hardware/$name/$(basename "$f")" ||
			cp "$f" "$src/src/hardware/$name/"
	done
fi

make -C "$src" -j"$jobs" >"$work/make.log" 2>&1 || { cat "$work/make.log" >&2; exit 1; }
grep -E "warning:" "$work/make.log" | grep "hardware/$name/" >&2 || true
make -C "$src" install >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
# What the driver offers front ends beyond libsigrok's own interface.
install -m 644 "$driver/tandrel-vexlo.h" "$prefix/include/libsigrok/"
