#!/bin/sh
# Runs a window test in its own X server and session bus. Without the tools
# it needs the test is skipped (status 77), or fails under ORV_REQUIRE_TOOLS=1.
# usage: gui_run.sh PROGRAM [ARGS...]
missing=""
for tool in xvfb-run dbus-run-session xdotool identify; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ "$1" = /usr/bin/python3 ] && ! /usr/bin/python3 -c "import pyatspi" 2>/dev/null; then
    missing="$missing python3-pyatspi"
fi
if [ -n "$missing" ]; then
    if [ "${ORV_REQUIRE_TOOLS:-}" = 1 ]; then
        echo "window test: missing$missing" >&2
        exit 1
    fi
    echo "skipped: missing$missing"
    exit 77
fi
# Tests run side by side: each starts its search for a free display at a
# number of its own, so that two do not race for the same one.
exec xvfb-run -a -n $((100 + $$ % 5000)) -s "-screen 0 1280x1024x24" dbus-run-session -- "$@"
