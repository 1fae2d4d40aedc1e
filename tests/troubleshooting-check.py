#!/usr/bin/env python3
"""Fails when the program can show a log line or a message box text that
docs/troubleshooting.md does not explain.

    troubleshooting-check.py <source dir> <guide>

It reads the sources, so a line or box added anywhere under src/ is caught:
every format given to QString::asprintf (each log line is made that way) must
appear in the guide, as it is or with each %d filled in by a number, and
every text literal given to a message box must appear in the guide word for
word. Line breaks and runs of blanks count as one blank. Each step count of
the progress bar ("23 of 29") must come with the percentage that the window
shows for it ("23 of 29 steps, 79%").
"""

import pathlib
import re
import sys

BOX_CALLS = re.compile(
    r"\b(showMessageBox|QMessageBox::(?:information|warning|critical|question|about)"
    r"|setText|setInformativeText|setDetailedText)\s*\(")
FORMAT_CALL = re.compile(r"\bQString::asprintf\s*\(")
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}
PROGRESS_MAXIMUM = 29
STEP_COUNT = re.compile(r"\b(\d+) of %d\b(?: steps, (\d+)%%)?" % PROGRESS_MAXIMUM)


def read_literal(text, at):
    """The C string literal starting at text[at] == '"': (value, end)."""
    out, i = [], at + 1
    while text[i] != '"':
        if text[i] == "\\":
            out.append(ESCAPES.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out), i + 1


def call_literals(text, start):
    """Literals among the arguments of the call whose '(' ends at start;
    adjacent literals are joined, as the compiler joins them."""
    depth, i, found, joinable = 1, start, [], False
    while depth and i < len(text):
        c = text[i]
        if c == '"':
            value, i = read_literal(text, i)
            if joinable:
                found[-1] += value
            else:
                found.append(value)
            joinable = True
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        if not c.isspace():
            joinable = False
        i += 1
    return found


def normalise(text):
    return " ".join(text.split())


def format_pattern(fmt):
    parts = re.split(r"(%[-+ 0#]*\d*(?:\.\d+)?(?:l|ll|h)?[diuxXs])", fmt)
    out = []
    for part in parts:
        if part.startswith("%"):
            out.append(r"\S+" if part.endswith("s") else r"-?\d+")
        else:
            out.append(re.escape(part))
    return "".join(out)


def step_counts_without_percentage(guide):
    """Step counts not followed by the bar's whole percentage, as it shows it."""
    wrong = []
    for match in STEP_COUNT.finditer(guide):
        percent = int(match.group(1)) * 100 // PROGRESS_MAXIMUM
        if match.group(2) is None or int(match.group(2)) != percent:
            wrong.append("step count %r, the bar shows %d%%" % (match.group(0), percent))
    return wrong


def main():
    source, guide_path = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    guide = normalise(guide_path.read_text(encoding="utf-8"))
    missing = []
    for path in sorted(source.glob("src/**/*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        text = path.read_text(encoding="utf-8")
        for call in FORMAT_CALL.finditer(text):
            for fmt in call_literals(text, call.end())[:1]:
                line = normalise(fmt)
                if line and line not in guide and not re.search(format_pattern(line), guide):
                    missing.append("%s: log line %r" % (path.relative_to(source), fmt))
        for call in BOX_CALLS.finditer(text):
            for literal in call_literals(text, call.end()):
                box_text = normalise(literal)
                if box_text and box_text not in guide:
                    missing.append("%s: box text %r" % (path.relative_to(source), literal))
    missing += step_counts_without_percentage(guide)
    for entry in missing:
        print("not explained in %s: %s" % (guide_path.name, entry))
    if missing:
        return 1
    print("every log line and box text is explained")
    return 0


if __name__ == "__main__":
    sys.exit(main())
