#!/usr/bin/env python3
"""The tree's Markdown as a reader follows it: links.py SOURCE.

Every relative link and image in the tree's Markdown files names a file or folder in the tree, and every
#anchor a heading of the file it points into. README shows the two set-up commands on its first screen."""

import os
import re
import sys

FIRST_SCREEN = 40  # lines of README a newcomer sees before scrolling
SET_UP = ("make demo", "make check")
SKIPPED_FOLDERS = {".git", "Testing", "__pycache__", "node_modules"}

INLINE = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")
CODE_SPAN = re.compile(r"`+[^`]*`+")


def markdown_files(source):
    for folder, folders, files in os.walk(source):
        folders[:] = sorted(f for f in folders
                            if f not in SKIPPED_FOLDERS and not (folder == source and f.startswith("build")))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def prose_lines(text):
    """(line number, line) of the text outside fenced and indented code blocks."""
    fenced = False
    previous_blank = True
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        indented_code = previous_blank and line.startswith("    ") and not line.lstrip().startswith(("-", "*"))
        previous_blank = not line.strip() or (previous_blank and indented_code)
        if fenced or indented_code:
            continue
        yield number, line


def anchor_of(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, spaces made hyphens."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors_in(path):
    with open(path, encoding="utf-8") as f:
        return {anchor_of(line.lstrip("#")) for _, line in prose_lines(f.read()) if re.match(r"^#{1,6} ", line)}


def link_faults(source, path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    where = os.path.relpath(path, source)
    for number, line in prose_lines(text):
        line = CODE_SPAN.sub("", line)
        targets = INLINE.findall(line) + REFERENCE.findall(line)
        for target in targets:
            if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                continue  # a URL or mail address: not the tree's
            file_part, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if os.path.relpath(resolved, source).startswith(".."):
                yield f"{where}:{number}: {target} points outside the tree"
            elif not os.path.exists(resolved):
                yield f"{where}:{number}: {target} names no file in the tree"
            elif anchor and resolved.endswith(".md") and anchor not in anchors_in(resolved):
                yield f"{where}:{number}: {target} names no heading of {os.path.relpath(resolved, source)}"


def first_screen_faults(source):
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        first = f.read().splitlines()[:FIRST_SCREEN]
    for command in SET_UP:
        if not any(line.lstrip().startswith(command) for line in first):
            yield f"README.md: `{command}` is not within its first {FIRST_SCREEN} lines"


def main():
    source = os.path.abspath(sys.argv[1])
    faults = list(first_screen_faults(source))
    files = list(markdown_files(source))
    for path in files:
        faults += link_faults(source, path)
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print(f"every link in {len(files)} Markdown files resolves; README sets up within its first screen")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
