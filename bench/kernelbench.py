#!/usr/bin/env python3
"""Whole runs through a real kernel: the update tool against dfu-util.

The virtual stick is attached to the running kernel's vhci-hcd over USB/IP
(virtual-stick --bus usbip), so each program goes through the kernel's usbfs,
URBs and USB/IP instead of umockdev's testbed. The full image is programmed
into a fresh stick per run, pair by pair, tool and dfu-util in turn, on both
timing profiles; every ratio is taken within a pair. Uses the runners of measuring.py.

  kernelbench.py --build DIR [--pairs N]     measure (as root, where vhci-hcd is
                                             loaded and 127.0.0.1:80 is free) and
                                             print the report's part
  kernelbench.py --insert PART --output FILE [--host-load BEFORE AFTER]
                                             put that part into FILE, between
                                             this benchmark's markers
"""

import argparse
import datetime
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import measuring
from analysis import BenchError

BUS = "usbip"
BEGIN_MARKER = "<!-- kernel-bench:begin -->"
END_MARKER = "<!-- kernel-bench:end -->"
RUNNERS = (measuring.TOOL, measuring.DFU_UTIL)


def measure(build, work, pairs):
    image = measuring.make_image(measuring.FULL_IMAGE)
    measuring.make_catalog(work / "catalog", image)
    results = {(profile, runner): [] for profile in measuring.PROFILES for runner in RUNNERS}
    with measuring.UpdateServer(work):
        runs = measuring.Bench(build, work, image)
        runs.bus = BUS
        # Not counted: warms the caches, and the guest's page cache of the 9p files.
        runs.run(measuring.TOOL, "instant")
        runs.run(measuring.DFU_UTIL, "instant")
        for pair in range(pairs):
            for profile in measuring.PROFILES:
                order = RUNNERS if pair % 2 == 0 else RUNNERS[::-1]
                for runner in order:
                    result = runs.run(runner, profile)
                    results[profile, runner].append(result)
                    print(f"  {profile} pair {pair + 1}: {runner} whole "
                          f"{result['wholeMs']:.1f} ms", file=sys.stderr, flush=True)
    return results


def cell(values, form="{:,.1f}", unit=" ms"):
    low, middle, high = min(values), statistics.median(values), max(values)
    return f"{form.format(middle)}{unit} ({form.format(low)}–{form.format(high)}{unit})"


def dfu_util_version():
    run = subprocess.run(["dfu-util", "--version"], capture_output=True, text=True)
    return run.stdout.splitlines()[0] if run.stdout else "dfu-util"


def document(results, pairs):
    rows = []
    for profile in measuring.PROFILES:
        tool = [run["wholeMs"] for run in results[profile, measuring.TOOL]]
        other = [run["wholeMs"] for run in results[profile, measuring.DFU_UTIL]]
        ratios = [t / d for t, d in zip(tool, other)]
        windows = [run["windowMs"] for run in results[profile, measuring.TOOL]]
        rows.append(f"| {profile} | {cell(tool)} | {cell(other)} | "
                    f"{cell(ratios, '{:.3f}', '')} | {cell(windows)} |")
    today = datetime.date.today().isoformat()
    return f"""## Through a real kernel

Written by `scripts/bench-kernel` on {today}: a QEMU guest (TCG, 2 CPUs) on Linux
{platform.release()}, {dfu_util_version()}; {pairs} pairs per profile. The virtual
stick is attached to the guest kernel's vhci-hcd over USB/IP, so every request goes
through the kernel's usbfs, its URBs and USB/IP; the tool's package comes from the
reference update server on 127.0.0.1:80 in the guest. The full image (393,204 bytes)
is programmed into a fresh stick per run by the tool (its window clicked by the run
driver) and by `dfu-util -a 0 -s 0x08020000:leave -t 1024 -D image.bin`, pair by pair,
alternating which goes first; each run's flash is checked. The emulated CPU makes
every host-side cost larger than on the umockdev bed above, so only the ratios within
a pair compare; figures are median (minimum–maximum).

| Profile | tool, whole run | dfu-util, whole run | tool / dfu-util | tool's programming window |
|---|---|---|---|---|
""" + "\n".join(rows) + "\n"


def insert_part(existing, part):
    block = f"{BEGIN_MARKER}\n{part.rstrip()}\n{END_MARKER}"
    pattern = re.compile(re.escape(BEGIN_MARKER) + ".*?" + re.escape(END_MARKER), re.S)
    if pattern.search(existing):
        return pattern.sub(lambda _: block, existing, count=1)
    return existing.rstrip() + f"\n\n{block}\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, help="build tree with the bench's targets")
    parser.add_argument("--pairs", type=int, default=3, help="pairs of runs per profile")
    parser.add_argument("--insert", type=Path, help="a part printed by a measuring run")
    parser.add_argument("--output", type=Path, help="markdown file to put the part into")
    parser.add_argument("--host-load", nargs=2, metavar=("BEFORE", "AFTER"),
                        help="the host's load averages around the guest, for --insert")
    arguments = parser.parse_args()
    if arguments.insert:
        if not arguments.output:
            parser.error("--insert needs --output")
        part = arguments.insert.read_text().rstrip() + "\n"
        if arguments.host_load:
            before, after = arguments.host_load
            part += (f"\nThe host's load average (1, 5, 15 min), which an emulated CPU "
                     f"feels: {before} before the guest and {after} after.\n")
        existing = arguments.output.read_text() if arguments.output.exists() else ""
        arguments.output.write_text(insert_part(existing, part))
        return
    if not arguments.build or arguments.pairs < 2:
        parser.error("measuring needs --build and at least 2 pairs")
    if os.geteuid() != 0:
        parser.error("attaching to vhci-hcd needs root")
    with tempfile.TemporaryDirectory(prefix="stick-kernel-bench-") as folder:
        results = measure(arguments.build.resolve(), Path(folder), arguments.pairs)
    print(document(results, arguments.pairs))


if __name__ == "__main__":
    try:
        main()
    except (BenchError, subprocess.SubprocessError, OSError) as error:
        print(f"kernelbench: {error}", file=sys.stderr)
        sys.exit(1)
