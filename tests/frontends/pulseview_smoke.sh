#!/bin/sh
# Debian's PulseView on our libsigrok and an emulated analyzer, under Xvfb:
# picks the lowest sample rate, clicks Run and waits for the capture to end.
# Fails when PulseView dies on the way (its assertions are on) or the
# capture never ends.
#
# Usage: pulseview_smoke.sh VEXLO_EMU LIBSIGROK_LIB_DIR [EMULATOR OPTION]...
set -u

emu=$1
libdir=$2
shift 2

if [ -z "${DISPLAY:-}" ]; then
	exec xvfb-run -a -s "-screen 0 1400x900x24" "$0" "$emu" "$libdir" "$@"
fi

work=$(mktemp -d)
log=$work/pulseview.log
# A settings directory of its own: PulseView restores the last session.
HOME=$work "$emu" "$@" -- env LD_LIBRARY_PATH="$libdir" \
	pulseview -d tandrel-vexlo-analyzer -l 4 >"$log" 2>&1 &
emu_pid=$!

# PulseView does not end on SIGTERM: the launcher's command is killed, and
# the launcher then ends by itself.
cleanup() {
	for child in $(pgrep -P "$emu_pid"); do
		kill -KILL "$child" 2>/dev/null
	done
	wait "$emu_pid" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT

fail() {
	grep -q "Assertion" "$log" && set -- "PulseView failed an assertion"
	echo "FAIL: $*"
	echo "--- PulseView's log:"
	grep -v '^Setting ' "$log"
	exit 1
}

# Waits up to $1 seconds for the log to hold $2.
wait_for_log() {
	i=0
	while ! grep -q "$2" "$log"; do
		kill -0 "$emu_pid" 2>/dev/null || return 1
		i=$((i + 1))
		[ "$i" -gt $(($1 * 10)) ] && return 1
		sleep 0.1
	done
}

window=$(timeout 60 xdotool search --sync --onlyvisible --name "PulseView" | head -n 1)
[ -n "$window" ] || fail "no PulseView window"
wait_for_log 30 "Opening device instance" || fail "the analyzer was not opened"
sleep 2

# The rate box, then its first entry; then the Run button.
xdotool mousemove --window "$window" 870 70 click 1
sleep 1
xdotool key Home Return
sleep 1
xdotool mousemove --window "$window" 58 16 click 1

wait_for_log 60 "tandrel-vexlo-analyzer: Bulk in" || fail "the capture did not end"
sleep 2
kill -0 "$emu_pid" 2>/dev/null || fail "PulseView ended after the capture"
grep "tandrel-vexlo-analyzer: Need" "$log"
grep "tandrel-vexlo-analyzer: Bulk in" "$log"
echo "PASS"
