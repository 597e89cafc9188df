#!/usr/bin/python3
"""Prints what a screen reader sees of the host's window, as JSON.

Finds the application on the desktop's accessibility bus (AT-SPI) whose window
has the given title, optionally narrowed to one process, and prints every node
under that window: role, name, states, and where present its description, its
text and its actions. Children are read one by one with get_child_at_index:
the web view lists the page only that way.

--until waits, for at most --timeout seconds, until the tree holds a node
matching each given pattern (and --until-gone, none matching these). It does not poll: it reads the tree again after
each accessibility event the application sends (a node added or removed, a
state, name or text changed). --press then runs the default action of the node
matching its pattern, as a screen reader's "activate" does.

A pattern is a JSON object: {"role": ..., "name": ..., "text": ...} match
exactly, "textPrefix" matches the start of the text, "states" lists states the
node must all have.

Output on standard output: {"application": {name, pid}, "window": NODE,
"pressed": {...}}. Errors go to standard error with exit status 1 (not found,
bad arguments) or 2 (--until timed out; the tree as last read is still printed).
"""

import argparse
import json
import sys

try:
    import pyatspi
    from gi.repository import GLib
except ImportError as err:  # the system's Python has these, a private one may not
    sys.exit(f"a11y_tree: {err}: run this with the system's python3 and python3-pyatspi installed")

# Far deeper than the page nests; stops a broken tree from walking forever.
kMaxDepth = 64
# What the Text interface puts where a child object sits in its parent's text.
kEmbeddedObject = "\ufffc"


class Failure(Exception):
    pass


def parse_pattern(text):
    try:
        pattern = json.loads(text)
    except json.JSONDecodeError as err:
        raise Failure(f"not a JSON pattern: {text}: {err}")
    if not isinstance(pattern, dict) or not pattern or not set(pattern) <= {"role", "name", "text", "textPrefix", "states"}:
        raise Failure(f"a pattern is an object with role, name, text, textPrefix or states: {text}")
    return pattern


def states_of(node):
    return sorted(pyatspi.stateToString(s) for s in node.getState().getStates())


def text_of(node):
    try:
        text = node.queryText()
    except NotImplementedError:
        return ""
    return " ".join(text.getText(0, -1).replace(kEmbeddedObject, " ").split())


def actions_of(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return []
    # WebKit gives every node an action, most of them nameless and doing nothing.
    return [name for name in (action.getName(i) for i in range(action.nActions)) if name]


def describe(node, depth=0):
    """The node and its subtree as plain data, plus the live objects by path."""
    entry = {"role": node.getRoleName(), "name": node.name or "", "states": states_of(node)}
    if node.description:
        entry["description"] = node.description
    text = text_of(node)
    if text:
        entry["text"] = text
    actions = actions_of(node)
    if actions:
        entry["actions"] = actions
    if depth >= kMaxDepth:
        raise Failure(f"the tree is deeper than {kMaxDepth} levels")
    children = []
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            children.append(describe(child, depth + 1))
    if children:
        entry["children"] = children
    entry["_object"] = node
    return entry


def nodes(entry):
    yield entry
    for child in entry.get("children", []):
        yield from nodes(child)


def matches(entry, pattern):
    for key in ("role", "name", "text"):
        if key in pattern and entry.get(key, "") != pattern[key]:
            return False
    if "textPrefix" in pattern and not entry.get("text", "").startswith(pattern["textPrefix"]):
        return False
    return set(pattern.get("states", [])) <= set(entry["states"])


def find(tree, pattern):
    return next((e for e in nodes(tree) if matches(e, pattern)), None)


def plain(entry):
    out = {k: v for k, v in entry.items() if k not in ("_object", "children")}
    if "children" in entry:
        out["children"] = [plain(c) for c in entry["children"]]
    return out


def applications():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None:
            yield app


def find_window(title, pid):
    seen = []
    found = []
    for app in applications():
        app_pid = app.get_process_id()
        seen.append(f"{app.name or '(unnamed)'} (pid {app_pid})")
        if pid is not None and app_pid != pid:
            continue
        for i in range(app.childCount):
            window = app.getChildAtIndex(i)
            if window is not None and window.name == title:
                found.append((app, window))
    on_bus = ", ".join(seen) or "none"
    who = f"process {pid}" if pid is not None else "any application"
    if not found:
        raise Failure(f'no window titled "{title}" of {who} is on the accessibility bus (applications there: {on_bus})')
    if len(found) > 1:
        raise Failure(f'{len(found)} windows titled "{title}" of {who} are on the accessibility bus: give --pid')
    return found[0]


def read_until(window, patterns, timeout, gone=()):
    """(tree, complete, error): the window's tree once every pattern matches a node and no node
    matches a pattern of `gone`; after `timeout`
    seconds the last tree read (None if none could be), with why the last reading failed, if it did."""
    state = {"tree": None, "error": None, "pending": False, "done": False}

    def read():
        # A node can vanish between listing it and reading it while the page
        # redraws; the event that removed it brings another reading.
        try:
            window.clearCache()
            state["tree"] = describe(window)
        except (GLib.Error, Failure) as err:
            state["error"] = str(err)
            return False
        state["error"] = None
        return all(find(state["tree"], p) for p in patterns) and not any(find(state["tree"], p) for p in gone)

    def reread():
        state["pending"] = False
        if not state["done"] and read():
            state["done"] = True
            pyatspi.Registry.stop()
        return False

    def on_event(_event):
        if not state["pending"]:
            state["pending"] = True
            GLib.idle_add(reread)

    def on_timeout():
        pyatspi.Registry.stop()
        return False

    if not patterns and not gone:
        read()
        if state["error"]:
            raise Failure(f"could not read the tree: {state['error']}")
        return state["tree"], True, None
    # Listening starts before the first reading: whatever changes after it
    # sends an event to us.
    kinds = ("object", "document")
    pyatspi.Registry.registerEventListener(on_event, *kinds)
    try:
        if read():
            return state["tree"], True, None
        timer = GLib.timeout_add(int(timeout * 1000), on_timeout)
        pyatspi.Registry.start(gil=False)
        if not state["done"]:
            return state["tree"], False, state["error"]
        GLib.source_remove(timer)
        return state["tree"], True, None
    finally:
        pyatspi.Registry.deregisterEventListener(on_event, *kinds)


def press(tree, pattern):
    entry = find(tree, pattern)
    if entry is None:
        raise Failure(f"nothing to press: no node matches {json.dumps(pattern)}")
    node = entry["_object"]
    try:
        action = node.queryAction()
    except NotImplementedError:
        raise Failure(f'the {entry["role"]} "{entry["name"]}" has no actions')
    names = [action.getName(i) for i in range(action.nActions)]
    if not any(names):
        raise Failure(f'the {entry["role"]} "{entry["name"]}" has no named action')
    index = next((names.index(n) for n in ("press", "click", "activate", "jump", "select") if n in names),
                 next(i for i, n in enumerate(names) if n))
    done = action.doAction(index)
    return {"role": entry["role"], "name": entry["name"], "action": names[index], "done": bool(done)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--title", default="Quorinth Host", help="the window's title")
    parser.add_argument("--pid", type=int, help="only the application of this process")
    parser.add_argument("--until", action="append", default=[], metavar="PATTERN",
                        help="wait until a node matches this JSON pattern (repeatable)")
    parser.add_argument("--until-gone", action="append", default=[], metavar="PATTERN",
                        help="wait until no node matches this JSON pattern (repeatable)")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds --until waits at most")
    parser.add_argument("--press", metavar="PATTERN", help="run the action of the node matching this JSON pattern")
    args = parser.parse_args()
    try:
        patterns = [parse_pattern(p) for p in args.until]
        gone = [parse_pattern(p) for p in args.until_gone]
        to_press = parse_pattern(args.press) if args.press else None
        app, window = find_window(args.title, args.pid)
        tree, complete, error = read_until(window, patterns, args.timeout, gone)
        result = {"application": {"name": app.name, "pid": app.get_process_id()}}
        if tree is not None:
            result["window"] = plain(tree)
        if complete and to_press is not None:
            result["pressed"] = press(tree, to_press)
        print(json.dumps(result, indent=1, ensure_ascii=False))
        if not complete:
            missing = [p for p in patterns if tree is None or find(tree, p) is None]
            present = [p for p in gone if tree is not None and find(tree, p) is not None]
            last = f" (the last reading failed: {error})" if error else ""
            wrong = [f"still no node matching: {', '.join(json.dumps(p) for p in missing)}"] if missing else []
            wrong += [f"still a node matching: {', '.join(json.dumps(p) for p in present)}"] if present else []
            sys.stderr.write(f"a11y_tree: after {args.timeout:g} s {'; '.join(wrong)}{last}\n")
            return 2
    except (Failure, GLib.Error) as err:
        sys.stderr.write(f"a11y_tree: {err}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
