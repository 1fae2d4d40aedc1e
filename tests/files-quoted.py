#!/usr/bin/env python3
"""files-quoted.py DOC FILE...: fails unless DOC quotes each FILE whole."""
import sys

text = open(sys.argv[1]).read()
missing = [name for name in sys.argv[2:] if open(name).read() not in text]
for name in missing:
    print(f"{sys.argv[1]} does not quote {name} as it is", file=sys.stderr)
sys.exit(1 if missing else 0)
