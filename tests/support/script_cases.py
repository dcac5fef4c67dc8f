"""The cases of a test script, which the build makes one CTest entry each.

A script's cases are its functions case_<name>, in the order they are defined, and any it names
besides; `script --list` prints them one a line, and the build reads its list from there.
"""

import sys


def cases_of(namespace, extra=()):
    found = [name[5:] for name, value in namespace.items() if name.startswith("case_") and callable(value)]
    return list(extra) + found


def list_if_asked(names):
    """Prints the names and ends the script when its only argument is --list."""
    if sys.argv[1:] == ["--list"]:
        print("\n".join(names))
        sys.exit(0)
