#!/usr/bin/env python3
"""Programming benchmark: the update tool against dfu-util and the test bed's limit.

Programs images of four sizes into a fresh virtual stick per run, on the instant
and the realistic timing profile, with four programs interleaved pair by pair:
the tool (the real program, driven through its window by the preloaded run
driver, the package served by the reference update server), dfu-util, and two
bare libusb writers (the shortest DFU sequence, and the tool's own per-block
sequence). Each program runs under a timer that measures the whole process;
the programming window, the device's floor and the request counts come from the
stick's own trace. Writes the report into its own marked part of the report file.

The runs are measuring.py's, the reading of traces and the figures analysis.py's,
the report report.py's.

Must run where 127.0.0.1:80 is free and reachable, e.g. under tests/run-in-netns.
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

from analysis import BenchError
from measuring import FULL_IMAGE, IMAGE_SIZES, load_average, measure_image
from report import document, insert_part


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True, help="build tree with the targets")
    parser.add_argument("--pairs", type=int, default=8, help="pairs of runs per image and profile")
    parser.add_argument("--output", type=Path, help="markdown file to write the report into")
    arguments = parser.parse_args()
    if arguments.pairs < 2:
        parser.error("--pairs needs at least 2, for a spread")

    load_before = load_average()
    results, pattern = {}, None
    with tempfile.TemporaryDirectory(prefix="stick-bench-") as folder:
        # The full image first: the tool's per-block requests are learnt on it.
        for size in sorted(IMAGE_SIZES, key=lambda size: size != FULL_IMAGE):
            work = Path(folder) / str(size)
            work.mkdir()
            results[size], pattern = measure_image(arguments.build.resolve(), work, size,
                                                   arguments.pairs, pattern)
    results = dict(sorted(results.items()))
    text = document(results, pattern, arguments.pairs, load_before, load_average())
    print(text)
    if arguments.output:
        existing = arguments.output.read_text() if arguments.output.exists() else ""
        arguments.output.write_text(insert_part(existing, text))


if __name__ == "__main__":
    try:
        main()
    except (BenchError, subprocess.SubprocessError, OSError) as error:
        print(f"bench: {error}", file=sys.stderr)
        sys.exit(1)
