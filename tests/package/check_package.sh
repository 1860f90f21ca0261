#!/usr/bin/env bash
# Checks of the Debian package, run by CTest:
#   check_package.sh build CPACK_CONFIG DIR VERSION
#       builds the package into DIR and unpacks it into DIR/root
#   check_package.sh contents|metadata|installed|hardening|lintian|units DIR SOURCE_DIR BUILD_DIR
#       checks the package that the build step left in DIR
# Exit status 77 marks a check that cannot run on this machine.
set -euo pipefail

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# Does the list in $1 (one item per line) hold the line $2?
has_line() {
	grep -qxF -- "$2" <<<"$1"
}

step=$1
shift

if [ "$step" = build ]; then
	config=$1 dir=$2 version=$3
	deb=$dir/morvane_${version}_$(dpkg --print-architecture).deb
	rm -f "$deb" "$dir/latest"
	cpack --config "$config"
	[ -f "$deb" ] || fail "cpack made no $deb"
	rm -rf "$dir/root"
	mkdir -p "$dir/root"
	dpkg -x "$deb" "$dir/root"
	echo "$deb" >"$dir/latest"
	exit 0
fi

dir=$1 source_dir=$2 build_dir=$3
deb=$(cat "$dir/latest")
root=$(realpath "$dir/root")

case $step in
contents)
	listing=$(dpkg-deb -c "$deb")
	paths=$(awk '{ print $6 }' <<<"$listing")
	for path in ./usr/bin/morvane ./usr/bin/vexlo-emu \
		./usr/lib/morvane/libsigrok.so.4 ./usr/lib/morvane/libvexlo-usbfs-preload.so \
		./usr/lib/udev/rules.d/60-vexlo-analyzer.rules \
		./usr/lib/systemd/system/morvane.service \
		./usr/lib/systemd/system/morvane@.service \
		./etc/default/morvane \
		./usr/share/man/man1/morvane.1.gz ./usr/share/man/man1/vexlo-emu.1.gz \
		./usr/share/doc/morvane/examples/instance.conf \
		./usr/share/doc/morvane/copyright ./usr/share/doc/morvane/changelog.gz \
		./usr/share/doc/morvane/README.md.gz ./usr/share/doc/morvane/README.Debian; do
		has_line "$paths" "$path" || fail "$path is not in the package:"$'\n'"$listing"
	done
	# Only what runs the server: no headers, static or libtool archives,
	# pkg-config files, tests or benchmarks.
	if grep -E '/include/|\.(a|la|pc)$|/pkgconfig/|_tests$|_bench$|/usr/local/' <<<"$paths"; then
		fail "files that do not belong in the package"
	fi
	awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' <<<"$listing" ||
		fail "files not owned by root"
	for program in ./usr/bin/morvane ./usr/bin/vexlo-emu; do
		awk -v p="$program" '$6 == p && $1 != "-rwxr-xr-x" { exit 1 }' <<<"$listing" ||
			fail "$program is not mode 755"
	done
	cmp "$source_dir/contrib/60-vexlo-analyzer.rules" "$root/usr/lib/udev/rules.d/60-vexlo-analyzer.rules"
	zcat "$root/usr/share/man/man1/morvane.1.gz" | grep -qF -- '\-\-serial' ||
		fail "the man page does not describe --serial"
	# The warning that the protocol is open to whoever reaches the ports
	# goes with the package, in the README and in the note that installing
	# points to.
	doc=$root/usr/share/doc/morvane
	zcat "$doc/README.md.gz" | cmp - "$source_dir/README.md" || fail "README.md.gz is not the README"
	grep -qF "no authentication" "$doc/README.Debian" || fail "README.Debian lacks the security note"
	grep -qF "systemctl enable --now morvane" "$doc/README.Debian" ||
		fail "README.Debian does not say how to start the service"
	;;

metadata)
	field() { dpkg-deb -f "$deb" "$1"; }
	name=$(basename "$deb" .deb)
	[ "$(field Package)" = morvane ] || fail "Package: $(field Package)"
	[ "$(field Version)" = "$(cut -d_ -f2 <<<"$name")" ] || fail "Version: $(field Version)"
	[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
		fail "Architecture: $(field Architecture)"
	for name_field in Maintainer Description Section; do
		[ -n "$(field "$name_field")" ] || fail "no $name_field"
	done
	# The maintainer is the project, at an address that reaches it.
	[[ $(field Maintainer) =~ ^Morvane\ developers\ \<[^@\>]+@[^@\>]+\.[a-z]+\>$ ]] ||
		fail "Maintainer: $(field Maintainer)"
	if grep -qiE '@(localhost|[^>]*\.localdomain)' <<<"$(field Maintainer)"; then
		fail "Maintainer: $(field Maintainer)"
	fi
	# Libraries as dpkg-shlibdeps found them, the private libsigrok not among
	# them; adduser for the maintainer scripts. The emulator's umockdev is
	# recommended, not needed by the server.
	depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
	for package in libc6 libstdc++6 libglib2.0-0 libusb-1.0-0 libzip4 libumockdev0 adduser; do
		has_line "$depends" "$package" || fail "Depends lacks $package: $(field Depends)"
	done
	if grep -q sigrok <<<"$depends"; then
		fail "Depends names a libsigrok package: $(field Depends)"
	fi
	if has_line "$depends" umockdev; then
		fail "Depends names umockdev: $(field Depends)"
	fi
	has_line "$(field Recommends | tr ',' '\n' | sed 's/^ *//; s/ .*//')" umockdev ||
		fail "Recommends lacks umockdev: $(field Recommends)"

	# A Debian changelog whose newest entry is this version, and a
	# machine-readable copyright that covers libsigrok too.
	changelog=$(zcat "$root/usr/share/doc/morvane/changelog.gz")
	[ "$(dpkg-parsechangelog -l- -SVersion <<<"$changelog")" = "$(field Version)" ] ||
		fail "the changelog's newest entry is not $(field Version): $(head -1 <<<"$changelog")"
	[ "$(dpkg-parsechangelog -l- -SMaintainer <<<"$changelog")" = "$(field Maintainer)" ] ||
		fail "the changelog's newest entry is not signed by the maintainer"
	copyright=$root/usr/share/doc/morvane/copyright
	head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
		fail "the copyright file is not machine-readable"
	grep -q '^Files: libsigrok-0.5.2/\*' "$copyright" || fail "the copyright file does not cover libsigrok"
	grep -q '^License: GPL-3+$' "$copyright" || fail "the copyright file lacks libsigrok's licence"
	control=$(mktemp -d)
	trap 'rm -rf "$control"' EXIT
	dpkg-deb -e "$deb" "$control"
	[ "$(cat "$control/conffiles")" = /etc/default/morvane ] ||
		fail "conffiles: $(cat "$control/conffiles")"
	for script in postinst prerm postrm; do
		[ -x "$control/$script" ] || fail "no executable $script"
		sh -n "$control/$script"
	done
	grep -q 'adduser .*morvane plugdev' "$control/postinst" ||
		fail "postinst does not put the morvane user in the rules' group"
	# Units are enabled, started and stopped through Debian's helpers, which
	# honour policy-rc.d and record what purge removes; only reloading
	# systemd's configuration is systemctl's own.
	if grep -nE '^([^#]*;)?[[:space:]]*systemctl\b' "$control/postinst" "$control/prerm" "$control/postrm" |
		grep -v 'systemctl --system daemon-reload'; then
		fail "a maintainer script calls systemctl for more than a reload"
	fi
	grep -q 'deb-systemd-helper update-state morvane.service' "$control/postinst" ||
		fail "postinst does not record the service's links"
	grep -q 'deb-systemd-invoke try-restart' "$control/postinst" ||
		fail "postinst does not restart running servers on an upgrade"
	grep -q 'deb-systemd-invoke stop' "$control/prerm" || fail "prerm does not stop the servers"
	grep -q 'deb-systemd-helper purge morvane.service' "$control/postrm" ||
		fail "postrm does not remove the service's links on purge"
	# Trying the service on an emulated analyzer must leave nothing that a
	# later install inherits.
	for dropin in morvane.service.d/emulated.conf morvane@.service.d/emulated.conf; do
		grep -qF "/etc/systemd/system/$dropin" "$control/postrm" ||
			fail "postrm does not remove $dropin on purge"
	done
	grep -q 'GROUP="plugdev"' "$root/usr/lib/udev/rules.d/60-vexlo-analyzer.rules" ||
		fail "the udev rules grant the analyzers to another group"
	;;

installed)
	# Unpacked away from the build and the sources, so that nothing found
	# there can pass for the installed tree.
	root=$(mktemp -d)
	trap 'rm -rf "$root"' EXIT
	dpkg -x "$deb" "$root"
	unset LD_LIBRARY_PATH
	version=$("$root/usr/bin/morvane" --version)
	# libsigrok's release, not a version made from the repository around
	# its build.
	[ "$version" = "morvane $(dpkg-deb -f "$deb" Version)"$'\n'"libsigrok 0.5.2" ] ||
		fail "morvane --version printed: $version"
	help=$("$root/usr/bin/morvane" --help)
	for text in "Morvane server for Orlith" "--serial SERIAL" "--version"; do
		grep -qF -- "$text" <<<"$help" || fail "morvane --help lacks $text"
	done
	"$root/usr/bin/vexlo-emu" --help >/dev/null

	runpath=$(readelf -d "$root/usr/bin/morvane" | sed -n 's/.*(R.*PATH).*\[\(.*\)\]/\1/p')
	[ "$runpath" = '$ORIGIN/../lib/morvane' ] || fail "morvane's run path is '$runpath'"
	libraries=$(ldd "$root/usr/bin/morvane" "$root/usr/bin/vexlo-emu" \
		"$root/usr/lib/morvane/libsigrok.so.4" "$root/usr/lib/morvane/libvexlo-usbfs-preload.so")
	echo "$libraries"
	if grep -e 'not found' -e "$build_dir" -e "$source_dir" <<<"$libraries"; then
		fail "libraries missing or taken from the build"
	fi
	loaded=$(ldd "$root/usr/bin/morvane" | awk '$1 == "libsigrok.so.4" { print $3 }')
	[ "$(realpath "$loaded")" = "$(realpath "$root/usr/lib/morvane/libsigrok.so.4")" ] ||
		fail "morvane loads libsigrok from '$loaded'"

	# The installed server finds emulated analyzers through the installed
	# libsigrok and its driver, and waits for the one it was asked for
	# until it is stopped.
	if command -v umockdev-wrapper >/dev/null; then
		output=$(timeout 5 "$root/usr/bin/vexlo-emu" --model pro --serial PKG-A --model lite --serial PKG-B \
			-- "$root/usr/bin/morvane" --serial PKG-C 2>&1) || true
		grep -qF "No device with serial 'PKG-C' found for driver 'tandrel-vexlo-analyzer'. Attached: PKG-A, PKG-B" \
			<<<"$output" || fail "morvane under the emulator printed: $output"
		grep -qF "Stopping on SIGTERM" <<<"$output" || fail "morvane did not wait for its analyzer: $output"
	fi
	;;

hardening)
	# Debian's hardening flags on every binary the package holds: full
	# RELRO (bind-now) everywhere, and the fortified C functions wherever
	# functions that have them are called.
	for file in usr/bin/morvane usr/bin/vexlo-emu usr/lib/morvane/libsigrok.so.4 \
		usr/lib/morvane/libvexlo-usbfs-preload.so; do
		headers=$(readelf -lW "$root/$file")
		dynamic=$(readelf -dW "$root/$file")
		grep -q GNU_RELRO <<<"$headers" || fail "$file has no RELRO"
		grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || fail "$file is not linked with bind-now"
		symbols=$(readelf --dyn-syms -W "$root/$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
		if grep -qxE '(mem(cpy|move|set)|str(n?cpy|n?cat)|v?s?n?printf|read|poll)' <<<"$symbols" &&
			! grep -qE '^__.*_chk$' <<<"$symbols"; then
			fail "$file calls C functions that have fortified forms, and none of those"
		fi
	done
	;;

lintian)
	command -v lintian >/dev/null || exit 77
	lintian --fail-on error,warning "$deb"
	;;

units)
	command -v systemd-analyze >/dev/null || exit 77
	# systemd-analyze looks for the programs the units start on this host,
	# so they are checked on copies that start them from the unpacked tree.
	copies=$(mktemp -d)
	trap 'rm -rf "$copies"' EXIT
	for unit in morvane.service morvane@.service; do
		program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/usr/lib/systemd/system/$unit")
		[ -x "$root$program" ] || fail "$unit starts $program, which the package does not hold"
		sed "s|^ExecStart=/|ExecStart=$root/|" "$root/usr/lib/systemd/system/$unit" >"$copies/$unit"
	done
	systemd-analyze verify --man=no "$copies/morvane.service" "$copies/morvane@.service"
	for unit in morvane.service morvane@.service; do
		file=$root/usr/lib/systemd/system/$unit
		# Ready when the server says so; restarted on what a restart may
		# mend, not on a bad option (1) or command line (2).
		for line in Type=notify Restart=on-failure 'RestartPreventExitStatus=1 2' \
			DevicePolicy=closed 'DeviceAllow=char-usb_device rw'; do
			grep -qxF "$line" "$file" || fail "$unit lacks $line"
		done
		# Sandboxed to a low exposure, as systemd measures it.
		report=$(systemd-analyze security --offline=true "$copies/$unit")
		exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$report")
		[ -n "$exposure" ] || fail "no exposure level for $unit:"$'\n'"$report"
		awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' ||
			fail "$unit is exposed at $exposure:"$'\n'"$report"
	done
	;;

*)
	fail "unknown step $step"
	;;
esac
