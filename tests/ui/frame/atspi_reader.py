#!/usr/bin/python3
# Reads a program's windows over AT-SPI, as a screen reader does, and prints them as one
# JSON array: every accessible object with its depth, role, name, states, and the text and
# character count of text objects.
#
#   atspi_reader.py APPLICATION [--wait-role ROLE] [--timeout SECONDS]
#
# Waits until the application is on the bus and, with --wait-role, until one of its
# showing objects has that role (a dialog that has just opened). Exit 2 when it does not
# come in time.
import argparse
import json
import sys
import time

import pyatspi


def application(name):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            return app
    return None


def nodes_of(app):
    found = []

    def walk(node, depth):
        try:
            states = [pyatspi.stateToString(s) for s in node.getState().getStates()]
        except Exception:
            states = []
        text = None
        characters = None
        try:
            t = node.queryText()
            characters = t.characterCount
            text = t.getText(0, -1)
        except Exception:
            pass
        found.append({"depth": depth, "role": node.getRoleName(), "name": node.name or "",
                      "states": states, "text": text, "characters": characters})
        if depth > 20:
            return
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                walk(child, depth + 1)

    walk(app, 0)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("application")
    parser.add_argument("--wait-role")
    parser.add_argument("--timeout", type=float, default=20)
    args = parser.parse_args()
    deadline = time.time() + args.timeout
    while True:
        app = application(args.application)
        if app is not None and app.childCount > 0:
            nodes = nodes_of(app)
            if args.wait_role is None or any(
                    n["role"] == args.wait_role and "showing" in n["states"] for n in nodes):
                json.dump(nodes, sys.stdout, indent=0)
                return 0
        if time.time() > deadline:
            apps = [a.name for a in pyatspi.Registry.getDesktop(0) if a is not None]
            print("atspi_reader: %s with %s did not come; on the bus: %s"
                  % (args.application, args.wait_role, apps), file=sys.stderr)
            return 2
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
