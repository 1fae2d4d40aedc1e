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

The advice that the tool's notification gives for a failure (the table
FAILURE_ADVICE, of a log line and a sentence) must be the guide's: the
sentence, without its full stop, in the entry whose heading names the line
(a %d at its end standing for any number), case aside.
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
ADVICE_TABLE = re.compile(r"\bFAILURE_ADVICE\[\]\s*=\s*\{")
HEADING = re.compile(r"^#{2,3} (.*)$", re.M)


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


def advice_rows(text):
    """(line, advice) of each row of the advice table in a source text."""
    table = ADVICE_TABLE.search(text)
    if table is None:
        return []
    body = text[table.end():text.index("};", table.end())]
    rows = []
    for row in re.finditer(r"\{", body):
        literals = call_literals(body.replace("{", "(").replace("}", ")"), row.end())
        if len(literals) == 2:
            rows.append(tuple(literals))
    return rows


def guide_sections(guide_text):
    """(heading, normalised body) of each entry of the guide."""
    marks = list(HEADING.finditer(guide_text))
    sections = []
    for i, mark in enumerate(marks):
        end = marks[i + 1].start() if i + 1 < len(marks) else len(guide_text)
        sections.append((mark.group(1), normalise(guide_text[mark.end():end]).lower()))
    return sections


def advice_not_in_guide(line, advice, sections):
    pattern = re.escape(line)
    if line.endswith("%d"):
        pattern = re.escape(line[:-2]) + r"-?\d+"
    entries = [body for heading, body in sections if re.search(pattern + r"(?!\d)", heading)]
    if not entries:
        return "no entry for %r" % line
    wanted = normalise(advice).rstrip(".").lower()
    if not any(wanted in body for body in entries):
        return "advice %r is not the guide's for %r" % (advice, line)
    return None


def main():
    source, guide_path = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    guide_text = guide_path.read_text(encoding="utf-8")
    guide = normalise(guide_text)
    sections = guide_sections(guide_text)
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
        for line, advice in advice_rows(text):
            wrong = advice_not_in_guide(line, advice, sections)
            if wrong:
                missing.append("%s: %s" % (path.relative_to(source), wrong))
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
