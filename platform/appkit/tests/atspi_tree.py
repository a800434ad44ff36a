#!/usr/bin/python3
"""What a screen reader sees of one application, through AT-SPI.

Dumps each window of the application as JSON (role, name, description,
states, extents, children) and checks it: every showing element lies inside
its window, showing sibling controls do not overlap, and no text is cut
where the element gives its text's extents (the last character lies inside
the element; most controls give none: the window layer's inspection records,
guitest.text_cuts, cover them). With --expect it also
checks that each element an expected layout lists is there (same role and
name; description and states when given).

usage: atspi_tree.py --app NAME [--dump OUT.json] [--expect FILE.json]
                     [--timeout SECONDS] [--window TITLE]
Exit status 0 when every check holds, 1 naming each failure, 2 when the
application never appears.

As a module: find_app(name, timeout), dump(accessible), check(tree),
check_expected(trees, expected).
"""
import argparse
import json
import sys
import time

import pyatspi
from gi.repository import GLib

# Roles of containers whose overlap means nothing (layers, backgrounds).
CONTAINER_ROLES = {"panel", "filler", "unknown", "scroll pane", "layered pane", "viewport",
                   "redundant object", "section", "grouping", "tool bar"}
WINDOW_ROLES = {"frame", "dialog", "alert", "window", "file chooser"}
TOLERANCE = 1


def find_app(name, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    return None


def _extents(acc):
    try:
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return [e.x, e.y, e.width, e.height]
    except NotImplementedError:
        return None


def _text_end(acc):
    """Extents of the last character of the element's text, if it has one."""
    try:
        text = acc.queryText()
    except NotImplementedError:
        return None
    count = text.characterCount
    if count <= 0:
        return None
    # Trailing white space has no visible extent.
    content = text.getText(0, count)
    last = len(content.rstrip()) - 1
    if last < 0:
        return None
    x, y, w, h = text.getCharacterExtents(last, pyatspi.DESKTOP_COORDS)
    return [x, y, w, h]


def dump(acc, depth=0):
    node = {
        "role": acc.getRoleName(),
        "name": acc.name or "",
        "description": acc.description or "",
        "states": sorted(pyatspi.stateToString(s) for s in acc.getState().getStates()),
        "extents": _extents(acc),
    }
    end = _text_end(acc)
    if end is not None:
        node["text_end"] = end
    try:
        value = acc.queryValue()
        node["value"] = [value.currentValue, value.minimumValue, value.maximumValue]
    except NotImplementedError:
        pass
    children = []
    if depth < 40:
        for i in range(acc.childCount):
            child = acc.getChildAtIndex(i)
            if child is not None:
                children.append(dump(child, depth + 1))
    node["children"] = children
    return node


def windows(app, attempts=20):
    """A snapshot of the application's windows. An element removed while the
    walk is under way (a list refilled as disks appear) fails the read of
    that element; the walk is then made again on the tree as it now stands."""
    for attempt in range(attempts):
        try:
            return [dump(app.getChildAtIndex(i)) for i in range(app.childCount)
                    if app.getChildAtIndex(i) is not None]
        except GLib.GError as error:
            if "No such object path" not in str(error) or attempt + 1 == attempts:
                raise
            time.sleep(0.1)


def _showing(node):
    e = node.get("extents")
    return ("showing" in node["states"] and e is not None and e[2] > 0 and e[3] > 0)


def _inside(inner, outer):
    return (inner[0] >= outer[0] - TOLERANCE and inner[1] >= outer[1] - TOLERANCE and
            inner[0] + inner[2] <= outer[0] + outer[2] + TOLERANCE and
            inner[1] + inner[3] <= outer[1] + outer[3] + TOLERANCE)


def _overlap(a, b):
    w = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
    h = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
    return w > TOLERANCE and h > TOLERANCE


def _label(node):
    return "%s %r (%s)" % (node["role"], node["name"], node["description"])


def check(window):
    """Failures of one window's tree, as text lines."""
    failures = []
    if not _showing(window):
        return failures
    box = window["extents"]

    def walk(node):
        showing = [c for c in node["children"] if _showing(c)]
        for child in showing:
            if not _inside(child["extents"], box):
                failures.append("outside its window: %s at %s, window %s" %
                                (_label(child), child["extents"], box))
            end = child.get("text_end")
            if end is not None and end[2] > 0 and not _inside(end, child["extents"]):
                failures.append("text cut: %s ends at %s, element %s" %
                                (_label(child), end, child["extents"]))
        controls = [c for c in showing if c["role"] not in CONTAINER_ROLES]
        for i, a in enumerate(controls):
            for b in controls[i + 1:]:
                if _overlap(a["extents"], b["extents"]):
                    failures.append("siblings overlap: %s %s and %s %s" %
                                    (_label(a), a["extents"], _label(b), b["extents"]))
        for child in node["children"]:
            walk(child)

    walk(window)
    return failures


def _all(node):
    yield node
    for child in node["children"]:
        yield from _all(child)


def find(trees, role=None, name=None, description=None):
    for tree in trees:
        for node in _all(tree):
            if ((role is None or node["role"] == role) and (name is None or node["name"] == name)
                    and (description is None or node["description"] == description)):
                return node
    return None


def check_expected(trees, expected):
    """expected: {"windows": [{"role", "name", ["description"], "elements": [...]}]},
    each element {"role", "name", ["description"], ["states"]}."""
    failures = []
    for want_window in expected.get("windows", []):
        window = None
        for tree in trees:
            if (tree["role"] == want_window.get("role", tree["role"]) and
                    tree["name"] == want_window["name"]):
                window = tree
                break
        if window is None:
            failures.append("no window %s %r" % (want_window.get("role"), want_window["name"]))
            continue
        if "description" in want_window and window["description"] != want_window["description"]:
            failures.append("window %r: description %r, expected %r" %
                            (window["name"], window["description"], want_window["description"]))
        for want in want_window.get("elements", []):
            node = find([window], want.get("role"), want.get("name"), want.get("description"))
            if node is None:
                near = find([window], want.get("role"), want.get("name"))
                failures.append("missing %s %r (%s)%s" % (
                    want.get("role"), want.get("name"), want.get("description"),
                    "; found it with description %r" % near["description"] if near else ""))
                continue
            for state in want.get("states", []):
                negate = state.startswith("!")
                present = state.lstrip("!") in node["states"]
                if present == negate:
                    failures.append("%s: state %s %s" % (_label(node), state.lstrip("!"),
                                                         "present" if negate else "missing"))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--dump")
    parser.add_argument("--expect")
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args()
    app = find_app(args.app, args.timeout)
    if app is None:
        print("atspi_tree: no application %r on the accessibility bus" % args.app)
        return 2
    trees = windows(app)
    if args.dump:
        with open(args.dump, "w") as f:
            json.dump(trees, f, indent=1)
    failures = []
    for tree in trees:
        failures += check(tree)
    if args.expect:
        with open(args.expect) as f:
            failures += check_expected(trees, json.load(f))
    for line in failures:
        print("atspi_tree: " + line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
