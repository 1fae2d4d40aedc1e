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

Must run where 127.0.0.1:80 is free and reachable, e.g. under tests/run-in-netns.
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

IMAGE_SIZES = (1024, 16 * 1024, 128 * 1024, 393_204)
FULL_IMAGE = 393_204
# The aims about dfu-util and the test bed's limit hold from this size on.
AIM_MIN_IMAGE = 128 * 1024
IMAGE_SEED = 0x0413
IMAGE_VERSION = (2, 0, 0)  # major, minor, patch; newer than the stick's 1.0.0
VERSION_OFFSET = 0x1C
HARDWARE_REVISION = 2
FLASH_BASE = 0x08000000
APPLICATION_ADDRESS = 0x08020000
SECTOR_SIZE = 128 * 1024
TRANSFER_SIZE = 1024
PROFILES = ("instant", "realistic")
AIM_PROFILE = "realistic"

SERVER_ADDRESS = ("127.0.0.1", 80)
SERVER_START_SECONDS = 15
RUN_LIMIT_SECONDS = 180

# dfu-util is told to leave DFU mode as the tool does, so both do the same job.
DFU_UTIL_ARGUMENTS = ["-a", "0", "-s", f"0x{APPLICATION_ADDRESS:08x}:leave",
                      "-t", str(TRANSFER_SIZE), "-D"]
TOOL_SUCCESS_LINE = "Successfully programmed"
TOOL_PROGRESS_MAXIMUM = 29

TOOL, DFU_UTIL, BARE, BARE_LIKE_TOOL = "tool", "dfu-util", "bare", "bare-like-tool"
RUNNERS = (TOOL, DFU_UTIL, BARE, BARE_LIKE_TOOL)

# DFU 1.1 / DfuSe as they show in the trace.
REQUEST_OUT = 0x21
REQUEST_IN = 0xA1
DFU_DNLOAD = 1
DFU_UPLOAD = 2
DFU_GETSTATUS = 3
DFU_CLRSTATUS = 4
DFU_GETSTATE = 5
DFU_ABORT = 6
STATE_DNLOAD_SYNC = 3
STATE_DNBUSY = 4
STATE_DNLOAD_IDLE = 5
DFUSE_SET_ADDRESS = 0x21
DFUSE_ERASE = 0x41
DFUSE_COMMAND_LENGTH = 5

# DNLOAD, the GETSTATUS that starts the step, the GETSTATUS that finds it done.
PROTOCOL_REQUESTS_PER_BLOCK = 3

# Aims of the benchmark.
LIMIT_MARGIN_AIM = 0.03
GUI_LATENESS_AIM_MS = 50

BEGIN_MARKER = "<!-- bench:begin -->"
END_MARKER = "<!-- bench:end -->"
DOCUMENT_TITLE = "# Performance\n"

ROOT = Path(__file__).resolve().parent.parent


class BenchError(Exception):
    pass


# --- the trace --------------------------------------------------------------


def is_dnload(entry):
    return entry["bmRequestType"] == REQUEST_OUT and entry["bRequest"] == DFU_DNLOAD


def is_upload(entry):
    return entry["bmRequestType"] == REQUEST_IN and entry["bRequest"] == DFU_UPLOAD


def is_status(entry):
    return entry["bmRequestType"] == REQUEST_IN and entry["bRequest"] in (DFU_GETSTATUS,
                                                                          DFU_GETSTATE)


def is_getstatus(entry):
    return entry["bmRequestType"] == REQUEST_IN and entry["bRequest"] == DFU_GETSTATUS


def is_data_block(entry):
    return is_dnload(entry) and entry["wValue"] >= 2 and entry["result"] > 0


def is_data_upload(entry):
    return is_upload(entry) and entry["wValue"] >= 2


def dfuse_command(entry):
    """(command code, address) of a DfuSe command DNLOAD, else None."""
    data = bytes.fromhex(entry["data"])
    if not is_dnload(entry) or entry["wValue"] != 0 or len(data) != DFUSE_COMMAND_LENGTH:
        return None
    return data[0], int.from_bytes(data[1:], "little")


def poll_timeout_ms(entry):
    data = bytes.fromhex(entry["data"])
    return data[1] | data[2] << 8 | data[3] << 16


def completion(trace, block):
    """Index of the status reply that reports the DNLOAD at index block done."""
    return next((i for i in range(block + 1, len(trace))
                 if is_getstatus(trace[i]) and trace[i]["state"] == STATE_DNLOAD_IDLE), None)


def programming_window(trace):
    """Indexes of the first DfuSe command into the application area and of the
    last request of the programming: the status reply that reports the last
    data block done, or a read-back of the application area after it."""
    start = next((i for i, entry in enumerate(trace)
                  if (command := dfuse_command(entry)) and command[1] >= APPLICATION_ADDRESS),
                 None)
    blocks = [i for i, entry in enumerate(trace) if is_data_block(entry)]
    if start is None or not blocks:
        raise BenchError("the trace holds no programming")
    end = completion(trace, blocks[-1])
    if end is None:
        raise BenchError("the last block was never reported done")
    read_back = [i for i in range(blocks[0], len(trace)) if is_data_upload(trace[i])]
    return start, max([end, *read_back])


def step_kind(entry):
    command = dfuse_command(entry)
    if command:
        return {DFUSE_SET_ADDRESS: "set-address", DFUSE_ERASE: "erase"}.get(command[0], "command")
    if is_data_block(entry):
        return "block"
    if is_upload(entry):
        return "upload"
    if entry["bRequest"] == DFU_ABORT:
        return "abort"
    if entry["bRequest"] == DFU_CLRSTATUS:
        return "clear"
    return "other"


def steps(window):
    """The window cut into steps: a request that is not a status request, the
    status requests that wait for it (those that follow a DNLOAD-SYNC or
    DNBUSY state), and the status checks that the host made just before it.
    Each step: kind, the request's entry, indexes into the window, the wait the
    device asked for (the poll time-out of the reply that starts the step)."""
    result, pending = [], []
    for index, entry in enumerate(window):
        if is_status(entry):
            previous = window[index - 1] if index else None
            if result and previous is not None and previous["state"] in (STATE_DNLOAD_SYNC,
                                                                        STATE_DNBUSY):
                step = result[-1]
                if previous["state"] == STATE_DNLOAD_SYNC and is_getstatus(entry):
                    step["waitMs"] += poll_timeout_ms(entry)
                step["indexes"].append(index)
            else:
                pending.append(index)
            continue
        result.append({"kind": step_kind(entry), "entry": entry,
                       "indexes": [*pending, index], "waitMs": 0})
        pending = []
    if pending and result:
        result[-1]["indexes"].extend(pending)
    return result


def step_phases(all_steps):
    """The phase of each step. 'read-back' for uploads of the image and the
    aborts and set-addresses that lead to them; 'block order' for those that
    lead to a block below one already written, which is written late; 'write'
    for all else: erases, blocks and what leads into them in order."""
    phases, highest = [], None
    for position, step in enumerate(all_steps):
        kind = step["kind"]
        target = next((p for p in range(position + 1, len(all_steps))
                       if all_steps[p]["kind"] not in ("abort", "set-address")), None)
        if kind == "upload":
            phases.append("read-back")
        elif kind in ("abort", "set-address") and target is not None \
                and all_steps[target]["kind"] == "upload":
            phases.append("read-back")
        elif kind in ("abort", "set-address") and target is not None and highest is not None \
                and all_steps[target]["kind"] == "block" \
                and block_address(all_steps, target) < highest:
            phases.append("block order")
        else:
            phases.append("write")
        if kind == "block":
            highest = max(highest or 0, block_address(all_steps, position))
    return phases


def block_address(all_steps, position):
    """Where the block step at position is written: the last pointer set by a
    set-address or erase before it, plus (block number - 2) x 1024."""
    pointer = next((dfuse_command(s["entry"])[1] for s in reversed(all_steps[:position])
                    if s["kind"] in ("set-address", "erase")), APPLICATION_ADDRESS)
    return pointer + (all_steps[position]["entry"]["wValue"] - 2) * TRANSFER_SIZE


def request_name(entry):
    kind = step_kind(entry)
    if is_status(entry):
        return "GETSTATUS" if is_getstatus(entry) else "GETSTATE"
    return {"block": "DNLOAD", "upload": "UPLOAD", "abort": "ABORT", "clear": "CLRSTATUS",
            "other": f"request {entry['bRequest']}"}.get(kind, kind)


def block_pattern(window):
    """The requests of one block in the middle of the image: those after the
    previous block was reported done, up to its own report."""
    blocks = [i for i, entry in enumerate(window) if is_data_block(entry)]
    middle = len(blocks) // 2
    if middle == 0:
        return []
    first, last = completion(window, blocks[middle - 1]), completion(window, blocks[middle])
    return [request_name(entry) for entry in window[first + 1:last + 1]]


def leading_checks(pattern):
    """How many requests a host sends before the DNLOAD of each block."""
    return pattern.index("DNLOAD") if "DNLOAD" in pattern else 0


def analyse(trace):
    """The figures of one run that its trace holds."""
    start, end = programming_window(trace)
    window = trace[start:end + 1]
    all_steps = steps(window)
    phases = step_phases(all_steps)
    cost = {phase: {"requests": 0, "ms": 0.0} for phase in ("write", "read-back", "block order")}
    for step, phase in zip(all_steps, phases):
        for index in step["indexes"]:
            cost[phase]["requests"] += 1
            if index + 1 < len(window):
                cost[phase]["ms"] += window[index + 1]["t"] - window[index]["t"]
    waits = sum(step["waitMs"] for step in all_steps)
    job_floor = sum(step["waitMs"] for step in all_steps if step["kind"] in ("erase", "block"))
    return {
        "windowMs": window[-1]["t"] - window[0]["t"],
        "jobFloorMs": job_floor,
        "ownWaitMs": waits - job_floor,
        "requests": len(window),
        "blocks": sum(1 for step in all_steps if step["kind"] == "block"),
        "erases": sum(1 for step in all_steps if step["kind"] == "erase"),
        "pattern": block_pattern(window),
        "readBackRequests": cost["read-back"]["requests"],
        "readBackMs": cost["read-back"]["ms"],
        "blockOrderRequests": cost["block order"]["requests"],
        "blockOrderMs": cost["block order"]["ms"],
    }


# --- the runs -----------------------------------------------------------------


def make_image(length):
    image = bytearray(random.Random(IMAGE_SEED).randbytes(length))
    major, minor, patch = IMAGE_VERSION
    image[VERSION_OFFSET:VERSION_OFFSET + 4] = bytes([patch, minor, major, 0])
    return bytes(image)


def version_text(version):
    return ".".join(str(part) for part in version)


def make_catalog(folder, image):
    folder.mkdir(parents=True)
    name = f"bench-{version_text(IMAGE_VERSION)}.bin"
    (folder / name).write_bytes(image)
    manifest = {"images": [{"hardware": HARDWARE_REVISION,
                            "version": version_text(IMAGE_VERSION), "file": name}]}
    (folder / "manifest.json").write_text(json.dumps(manifest))
    subprocess.run([ROOT / "updateserver" / "make-package", "catalog", folder], check=True,
                   stdout=subprocess.DEVNULL)


def wait_for_server(server):
    deadline = time.monotonic() + SERVER_START_SECONDS
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise BenchError("the update server ended at its start")
        try:
            socket.create_connection(SERVER_ADDRESS, timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise BenchError("the update server did not start listening")


def read_trace(path):
    return [json.loads(line) for line in path.read_text().splitlines() if line]


class Bench:
    """Runs one program at a time with a fresh stick, under the timer."""

    def __init__(self, build, work, image):
        self.launcher = build / "virtualstick" / "virtual-stick"
        self.tool = build / "src" / "arcade-stick-update-tool"
        self.driver = build / "bench" / "libstick-bench-driver.so"
        self.timer = build / "bench" / "stick-bench-timer"
        self.bare = build / "bench" / "stick-bench-bare"
        self.work = work
        self.image = image
        self.image_path = work / "image.bin"
        self.image_path.write_bytes(image)
        self.leading_checks = 1
        self.runs = 0
        # umockdev's testbed, or the running kernel's vhci-hcd (bench/kernelbench.py).
        self.bus = "umockdev"

    def launch(self, profile, command, timer_options=(), environment=None):
        """Runs command with a fresh stick; the trace's figures and the timer's."""
        self.runs += 1
        trace_path = self.work / f"trace-{self.runs}.jsonl"
        flash_path = self.work / f"flash-{self.runs}.bin"
        timer_path = self.work / f"timer-{self.runs}.json"
        run = subprocess.run(
            [self.launcher, "--bus", self.bus, "--profile", profile, "--trace", trace_path,
             "--flash-dump", flash_path, "--", self.timer, "--report", timer_path,
             *timer_options, "--", *command],
            cwd=self.work, env={**os.environ, **(environment or {})}, capture_output=True,
            text=True, timeout=RUN_LIMIT_SECONDS)
        if run.returncode != 0:
            raise BenchError(f"{command[0]} failed ({run.returncode}):\n{run.stdout}{run.stderr}")
        self.check_flash(flash_path.read_bytes(), command[0])
        trace = read_trace(trace_path)
        timer = json.loads(timer_path.read_text())
        for path in (trace_path, flash_path, timer_path):
            path.unlink()
        return {**analyse(trace), "wholeMs": timer["wallMs"],
                "cpuMs": timer["userMs"] + timer["systemMs"], "peakRssKiB": timer["maxRssKiB"]}

    def check_flash(self, flash, who):
        offset = APPLICATION_ADDRESS - FLASH_BASE
        if flash[offset:offset + len(self.image)] != self.image:
            raise BenchError(f"after {who} the flash does not hold the image")

    def run(self, runner, profile):
        if runner == TOOL:
            return self.run_tool(profile)
        if runner == DFU_UTIL:
            return self.launch(profile, ["dfu-util", *DFU_UTIL_ARGUMENTS, self.image_path.name])
        checks = self.leading_checks if runner == BARE_LIKE_TOOL else 0
        return self.launch(profile, [self.bare, "--image", self.image_path,
                                     "--leading-status", str(checks)])

    def run_tool(self, profile):
        report_path = self.work / "driver-report.json"
        report_path.unlink(missing_ok=True)
        result = self.launch(profile, [self.tool], ["--append-preload", self.driver],
                             {"QT_QPA_PLATFORM": "offscreen",
                              "STICK_BENCH_REPORT": str(report_path)})
        report = json.loads(report_path.read_text())
        if not report.get("ok") or TOOL_SUCCESS_LINE not in report.get("log", "") \
                or report.get("progress") != TOOL_PROGRESS_MAXIMUM:
            raise BenchError(f"the tool's run did not program the image: {report}")
        return {**result, "maxLateMs": report["maxLateMs"]}


def runner_order(pair, profile_index):
    """The four programs in an order that rotates from pair to pair, so that
    none is always the one that runs first after a pause or a stick change."""
    shift = (pair + profile_index) % len(RUNNERS)
    return RUNNERS[shift:] + RUNNERS[:shift]


def measure(bench, pairs, label):
    """pairs rounds of all four programs on each profile, interleaved pair by
    pair so that a change in the machine's load strikes them alike."""
    results = {(profile, runner): [] for profile in PROFILES for runner in RUNNERS}
    for pair in range(pairs):
        for profile_index, profile in enumerate(PROFILES):
            for runner in runner_order(pair, profile_index):
                result = bench.run(runner, profile)
                results[profile, runner].append(result)
                print(f"  {label} {profile} pair {pair + 1}: {runner} whole "
                      f"{result['wholeMs']:.1f} ms, window {result['windowMs']:.1f} ms",
                      flush=True)
    return results


def learn_tool_pattern(bench):
    """One run of the tool and one of dfu-util that are not counted: they warm
    the caches and show the tool's per-block requests, which the second bare
    writer then copies."""
    pattern = bench.run(TOOL, "instant")["pattern"]
    bench.run(DFU_UTIL, "instant")
    return pattern


class UpdateServer:
    """The reference update server on the catalog in work, while in use."""

    def __init__(self, work):
        self.work = work
        self.server = None

    def __enter__(self):
        work = self.work
        server = subprocess.Popen([ROOT / "updateserver" / "local-server", "--catalog", work / "catalog"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server = server
        try:
            wait_for_server(server)
        except BenchError:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        self.server.terminate()
        self.server.wait(timeout=SERVER_START_SECONDS)


def measure_image(build, work, size, pairs, pattern=None):
    """All runs on one image; the tool's per-block requests are learnt on the
    first image measured and handed to the later ones."""
    image = make_image(size)
    make_catalog(work / "catalog", image)
    with UpdateServer(work):
        bench = Bench(build, work, image)
        if pattern is None:
            pattern = learn_tool_pattern(bench)
        bench.leading_checks = leading_checks(pattern)
        return measure(bench, pairs, f"{size:,} bytes"), pattern


# --- the figures --------------------------------------------------------------


def spread(values):
    """(minimum, median, maximum)."""
    values = list(values)
    return min(values), statistics.median(values), max(values)


def pairwise_ratios(numerators, denominators):
    return [a / b for a, b in zip(numerators, denominators)]


def fit_line(xs, ys):
    """Least-squares (intercept, slope) of ys over xs."""
    mean_x, mean_y = statistics.fmean(xs), statistics.fmean(ys)
    spread_x = sum((x - mean_x) ** 2 for x in xs)
    slope = sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / spread_x
    return mean_y - slope * mean_x, slope


def fixed_and_per_block(runs_by_size):
    """The fixed cost and the cost per block of a program, fitted pair by pair
    over the images: its whole run minus the job's floor against the blocks.
    runs_by_size: for each image, the list of runs in pair order. Gives the
    lists of intercepts and slopes, one per pair."""
    sizes = list(runs_by_size)
    pairs = min(len(runs) for runs in runs_by_size.values())
    fits = [fit_line([runs_by_size[size][pair]["blocks"] for size in sizes],
                     [runs_by_size[size][pair]["wholeMs"] - runs_by_size[size][pair]["jobFloorMs"]
                      for size in sizes]) for pair in range(pairs)]
    return [fit[0] for fit in fits], [fit[1] for fit in fits]


def writing_ms(run):
    """The window without the read-back: the part a bare writer also does."""
    return run["windowMs"] - run["readBackMs"]


def over_limit(runs, limit_runs):
    """Pairwise: how much longer the program writes than the bare writer."""
    return [ratio - 1 for ratio in pairwise_ratios([writing_ms(r) for r in runs],
                                                   [writing_ms(r) for r in limit_runs])]


# Public figures of an STM32F4-class part, for the estimate of a real stick.
# Flash characteristics of the STM32F405xx/407xx datasheet (DS8626), table
# "Flash memory programming", at x32 parallelism (2.7 V to 3.6 V).
REAL_SECTOR_ERASE_MS = (1000, 2000)  # 128 KiB sector, typical and maximum
REAL_WORD_PROGRAM_US = (16, 100)  # one 32-bit word
REAL_WORD_BYTES = 4
# USB 2.0, full speed: one control transfer per 1 ms frame.
REAL_TRANSFER_MS = 1


def real_stick_estimate(image_length, requests):
    """(typical, maximum) of a real stick's update, in ms, and the part of it
    that the host's requests take, from the datasheet figures above and the
    request count of the programming window."""
    sectors = -(-image_length // SECTOR_SIZE)
    words = -(-image_length // REAL_WORD_BYTES)
    host = requests * REAL_TRANSFER_MS
    return [{"eraseMs": sectors * erase, "programMs": words * word / 1000, "hostMs": host,
             "totalMs": sectors * erase + words * word / 1000 + host}
            for erase, word in zip(REAL_SECTOR_ERASE_MS, REAL_WORD_PROGRAM_US)]


# --- the report -------------------------------------------------------------

NAMES = {TOOL: "tool", DFU_UTIL: "dfu-util", BARE: "bare, 3 a block",
         BARE_LIKE_TOOL: "bare, the tool's {n} a block"}


def cell(values, form="{:,.1f}", unit=" ms"):
    """median (minimum–maximum)."""
    low, middle, high = spread(values)
    return f"{form.format(middle)} ({form.format(low)}–{form.format(high)}){unit}"


def percent_cell(fractions):
    return cell([f * 100 for f in fractions], "{:+.2f}", " %")


def ratio_cell(values):
    return cell(values, "{:.3f}", "")


def key_values(runs, key):
    return [run[key] for run in runs]


def image_label(size):
    return f"{size // 1024} KiB" if size % 1024 == 0 else f"{size:,} bytes"


def bare_name(pattern):
    return NAMES[BARE_LIKE_TOOL].format(n=len(pattern) or "?")


def whole_run_table(results):
    lines = ["| Image | Profile | tool | dfu-util | tool / dfu-util |", "|---|---|---|---|---|"]
    for size, by_run in results.items():
        for profile in PROFILES:
            tool, dfu = (key_values(by_run[profile, r], "wholeMs") for r in (TOOL, DFU_UTIL))
            lines.append(f"| {image_label(size)} | {profile} | {cell(tool)} | {cell(dfu)} | "
                         f"{ratio_cell(pairwise_ratios(tool, dfu))} |")
    return "\n".join(lines)


def resource_table(results):
    lines = ["| Image | Profile | CPU, tool | CPU, dfu-util | peak RSS, tool | "
             "peak RSS, dfu-util |", "|---|---|---|---|---|---|"]
    for size, by_run in results.items():
        for profile in PROFILES:
            runs = [by_run[profile, r] for r in (TOOL, DFU_UTIL)]
            cpu = [cell(key_values(r, "cpuMs"), "{:,.0f}") for r in runs]
            rss = [cell([kib / 1024 for kib in key_values(r, "peakRssKiB")], "{:.1f}", " MiB")
                   for r in runs]
            lines.append(f"| {image_label(size)} | {profile} | " + " | ".join(cpu + rss) + " |")
    return "\n".join(lines)


def cost_table(results):
    lines = ["| Profile | tool: fixed | tool: per block | dfu-util: fixed | dfu-util: per block |",
             "|---|---|---|---|---|"]
    for profile in PROFILES:
        cells = []
        for runner in (TOOL, DFU_UTIL):
            fixed, per_block = fixed_and_per_block({size: by_run[profile, runner]
                                                    for size, by_run in results.items()})
            cells += [cell(fixed, "{:,.0f}"), cell(per_block, "{:.3f}")]
        lines.append(f"| {profile} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def window_table(results, pattern):
    lines = [f"| Image | Profile | job floor | tool, writing | dfu-util | {NAMES[BARE]} | "
             f"{bare_name(pattern)} | tool over bare 3 | tool over bare {len(pattern)} | "
             "dfu-util over bare 3 |", "|---|---|---|---|---|---|---|---|---|---|"]
    for size, by_run in results.items():
        for profile in PROFILES:
            runs = {runner: by_run[profile, runner] for runner in RUNNERS}
            floor = spread(key_values(runs[BARE], "jobFloorMs"))[1]
            writing = {runner: [writing_ms(r) for r in runs[runner]] for runner in RUNNERS}
            lines.append(
                f"| {image_label(size)} | {profile} | {floor:,.0f} ms | "
                + " | ".join(cell(writing[runner]) for runner in RUNNERS) + " | "
                + " | ".join(percent_cell(over_limit(runs[a], runs[b]))
                             for a, b in ((TOOL, BARE), (TOOL, BARE_LIKE_TOOL), (DFU_UTIL, BARE)))
                + " |")
    return "\n".join(lines)


def detail_table(by_run, pattern):
    lines = ["| Program | Profile | requests in the window | the same per block | own waits | "
             "window | window over the job floor |", "|---|---|---|---|---|---|---|"]
    for runner in RUNNERS:
        name = bare_name(pattern) if runner == BARE_LIKE_TOOL else NAMES[runner]
        for profile in PROFILES:
            runs = by_run[profile, runner]
            floor = floor_of(by_run, profile)
            blocks = runs[0]["blocks"]
            over = percent_cell([r["windowMs"] / floor - 1 for r in runs]) if floor \
                else "n/a (no waits)"
            lines.append(f"| {name} | {profile} | "
                         f"{cell(key_values(runs, 'requests'), '{:,.0f}', '')} | "
                         f"{cell([r['requests'] / blocks for r in runs], '{:.2f}', '')} | "
                         f"{cell(key_values(runs, 'ownWaitMs'), '{:,.0f}')} | "
                         f"{cell(key_values(runs, 'windowMs'))} | {over} |")
    return "\n".join(lines)


TOOL_ROWS = [
    ("read-back: requests", lambda runs: cell(key_values(runs, "readBackRequests"), "{:,.0f}", "")),
    ("read-back: time", lambda runs: cell(key_values(runs, "readBackMs"))),
    ("read-back: share of the window",
     lambda runs: cell([r["readBackMs"] / r["windowMs"] * 100 for r in runs], "{:.2f}", " %")),
    ("block order (what leads to the first block, written last): requests",
     lambda runs: cell(key_values(runs, "blockOrderRequests"), "{:,.0f}", "")),
    ("block order: time", lambda runs: cell(key_values(runs, "blockOrderMs"), "{:.2f}")),
    ("worst lateness of the GUI thread's 10 ms timer",
     lambda runs: cell(key_values(runs, "maxLateMs"), "{:.1f}")),
]


def tool_table(by_run):
    lines = ["| The tool, full image | " + " | ".join(PROFILES) + " |",
             "|---|" + "---|" * len(PROFILES)]
    for label, form in TOOL_ROWS:
        lines.append(f"| {label} | " + " | ".join(form(by_run[profile, TOOL])
                                                   for profile in PROFILES) + " |")
    return "\n".join(lines)


def floor_of(by_run, profile):
    return spread(key_values(by_run[profile, BARE], "jobFloorMs"))[1]


def aim_lines(results, pattern):
    lines = []
    for size, by_run in results.items():
        if size < AIM_MIN_IMAGE:
            continue
        tool, dfu = by_run[AIM_PROFILE, TOOL], by_run[AIM_PROFILE, DFU_UTIL]
        ratios = pairwise_ratios(key_values(tool, "wholeMs"), key_values(dfu, "wholeMs"))
        lines.append(verdict(f"{AIM_PROFILE}, {image_label(size)}: the tool no slower than "
                             "dfu-util as a whole run", spread(ratios)[1] <= 1,
                             f"tool / dfu-util {ratio_cell(ratios)}"))
        over = over_limit(tool, by_run[AIM_PROFILE, BARE_LIKE_TOOL])
        lines.append(verdict(f"{AIM_PROFILE}, {image_label(size)}: the tool within "
                             f"{LIMIT_MARGIN_AIM * 100:.0f} % of the test bed's limit for its own "
                             f"request sequence ({bare_name(pattern)}), writing",
                             spread(over)[1] <= LIMIT_MARGIN_AIM, percent_cell(over)))
    full = results[FULL_IMAGE]
    tool = full[AIM_PROFILE, TOOL]
    if max(key_values(tool, "readBackRequests")) == 0:
        lines.append("- read-back: the tool reads nothing back in its programming window yet")
    else:
        lines.append(f"- read-back ({AIM_PROFILE}, {image_label(FULL_IMAGE)}): "
                     f"{cell(key_values(tool, 'readBackRequests'), '{:,.0f}', ' requests')}, "
                     f"{cell(key_values(tool, 'readBackMs'))}; block order "
                     f"{cell(key_values(tool, 'blockOrderRequests'), '{:,.0f}', ' requests')}, "
                     f"{cell(key_values(tool, 'blockOrderMs'), '{:.2f}')}")
    ratios = pairwise_ratios(key_values(tool, "wholeMs"),
                             key_values(full[AIM_PROFILE, DFU_UTIL], "wholeMs"))
    lines.append(verdict(f"{AIM_PROFILE}, {image_label(FULL_IMAGE)}: the tool with its read-back "
                         "no slower than dfu-util without one, as a whole run",
                         spread(ratios)[1] <= 1, f"tool / dfu-util {ratio_cell(ratios)}"))
    lines.append(break_even_line(results))
    late = max(run["maxLateMs"] for by_run in results.values() for profile in PROFILES
               for run in by_run[profile, TOOL])
    lines.append(verdict(f"GUI thread never late by more than {GUI_LATENESS_AIM_MS} ms",
                         late <= GUI_LATENESS_AIM_MS, f"worst {late:.1f} ms"))
    return lines


def break_even_line(results):
    """Where the tool's lower cost per block makes up for its higher fixed cost."""
    (tool_fixed, tool_block), (dfu_fixed, dfu_block) = (
        (spread(values)[1] for values in fixed_and_per_block(
            {size: by_run[AIM_PROFILE, runner] for size, by_run in results.items()}))
        for runner in (TOOL, DFU_UTIL))
    text = (f"- {AIM_PROFILE}: the tool's fixed cost is {tool_fixed:,.0f} ms against dfu-util's "
            f"{dfu_fixed:,.0f} ms (the tool's includes the 405 ms of pauses in its device search, "
            f"`ProgramFirmwareWorker::waitForDevice` and `scanUSB`, Qt's start-up, the "
            f"information block and the server exchange); its cost per block is "
            f"{tool_block:.3f} ms against {dfu_block:.3f} ms")
    if tool_block < dfu_block and tool_fixed > dfu_fixed:
        blocks = (tool_fixed - dfu_fixed) / (dfu_block - tool_block)
        text += f", which makes up for the fixed cost from about {blocks:,.0f} blocks (KiB) on"
    return text


def verdict(what, met, figures):
    return f"- {what}: {'met' if met else 'NOT MET'} ({figures})"


def real_stick_section(by_run):
    lines = ["| Requests of the programming window | requests | erase | programming | "
             "host's requests | total | host's share |", "|---|---|---|---|---|---|---|"]
    for runner in (TOOL, DFU_UTIL, BARE):
        runs = by_run["instant", runner]
        requests = round(spread(key_values(runs, "requests"))[1])
        typical, maximum = real_stick_estimate(FULL_IMAGE, requests)
        lines.append(
            f"| {NAMES[runner]} | {requests:,} | {typical['eraseMs'] / 1000:.1f} s "
            f"({maximum['eraseMs'] / 1000:.1f} s) | {typical['programMs'] / 1000:.2f} s "
            f"({maximum['programMs'] / 1000:.2f} s) | {typical['hostMs'] / 1000:.2f} s | "
            f"{typical['totalMs'] / 1000:.2f} s ({maximum['totalMs'] / 1000:.2f} s) | "
            f"{typical['hostMs'] / typical['totalMs'] * 100:.0f} % "
            f"({maximum['hostMs'] / maximum['totalMs'] * 100:.0f} %) |")
    return "\n".join(lines)


def machine_line():
    cpu = next((line.split(":", 1)[1].strip() for line in
                Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), platform.machine())
    dfu_util = subprocess.run(["dfu-util", "--version"], capture_output=True, text=True)
    return (f"{len(os.sched_getaffinity(0))} cores ({cpu}), Linux {platform.release()}, "
            f"{dfu_util.stdout.splitlines()[0] if dfu_util.stdout else 'dfu-util'}")


def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def document(results, pattern, pairs, load_before, load_after):
    full = results[FULL_IMAGE]
    dfu_pattern = full["instant", DFU_UTIL][0]["pattern"]
    n = len(pattern)
    return f"""## Programming

Written by `scripts/bench` on {datetime.date.today().isoformat()}: {machine_line()}.
Load average (1, 5, 15 min) {load_before} before the runs and {load_after} after;
{pairs} pairs per image and profile.

Each image ({', '.join(image_label(size) for size in sorted(results))}; the last
is the full image, 384 blocks in three 128 KiB sectors) is programmed into a fresh
virtual stick by four programs:

- the tool as a user runs it: the real program, its window clicked by a preloaded
  driver (`bench/rundriver.cpp`), the package from the reference update server on a
  private loopback;
- dfu-util, as `dfu-util {' '.join(DFU_UTIL_ARGUMENTS)} image.bin` (told to leave DFU
  mode, as the tool does);
- two bare libusb writers (`bench/barewrite.cpp`), the test bed's own limit: one with
  the {PROTOCOL_REQUESTS_PER_BLOCK} requests a block that DFU needs at the least
  (DNLOAD, the GETSTATUS that starts the step, the one that finds it done), one with
  the tool's {n} requests a block as its trace shows them.

Other work loads this machine meanwhile, so the four run pair by pair, one of each
in turn, in an order that rotates from pair to pair, and every ratio is taken
within a pair. Each run's flash is checked against the image. Every figure is
given as median (minimum–maximum) over the pairs.

A whole run is the process from its start to its exit, measured around it by
`bench/timedrun.cpp`; the CPU time (user + system) and the peak RSS come from
`wait4`'s rusage. The window is the stick's, from its trace: from the first DfuSe
command into the application area to the status reply that reports the last block
written, or to the last read-back of the application after it. The job floor is the
same for every program: the waits the device demands for the shortest sequence, the
bwPollTimeout of each erase and each block (the erase sets the address pointer, so
no set-address is needed). What a program's own requests add to it (dfu-util's
set-address before every block, the tool's set-addresses) is its own cost. The
instant profile demands no waits: its times are the host's and the USB path's alone.

### Whole runs

{whole_run_table(results)}

CPU time (user + system) and peak RSS of the whole runs:

{resource_table(results)}

### Fixed cost and cost per block

The whole run minus the job floor, fitted pair by pair over the four images as
fixed + per block × blocks (least squares); in ms.

{cost_table(results)}

### Programming windows

The writing part of each window (for the tool, its window without the read-back);
the ratios as the time over the bare writer's, pair by pair.

{window_table(results, pattern)}

### The full image in detail

A program's own waits are those beyond the job floor that its requests cause.

{detail_table(full, pattern)}

{tool_table(full)}

Requests of one block, tool: {', '.join(pattern)}.
Requests of one block, dfu-util: {', '.join(dfu_pattern)}.

### Aims

{chr(10).join(aim_lines(results, pattern))}

### On a real stick

An estimate, not a measurement: a {FULL_IMAGE:,}-byte update on an STM32F4-class
part, three 128 KiB sectors erased at {REAL_SECTOR_ERASE_MS[0] / 1000:.0f} s typical
({REAL_SECTOR_ERASE_MS[1] / 1000:.0f} s maximum) each and {FULL_IMAGE // REAL_WORD_BYTES:,}
32-bit words programmed at {REAL_WORD_PROGRAM_US[0]} µs typical
({REAL_WORD_PROGRAM_US[1]} µs maximum) each, with the request count of each program's
window above taken at one control transfer per 1 ms frame. Typical (maximum) times;
the host's share is what its requests take of the whole.

{real_stick_section(full)}

Sources: STM32F405xx/STM32F407xx datasheet (ST DS8626), section "Electrical
characteristics", subsection "Flash memory", table "Flash memory programming"
(t_prog word programming time and t_ERASE128KB sector erase time at x32
parallelism, 2.7 V to 3.6 V; at x8 parallelism, below 2.7 V, an erase takes about
twice as long); RM0090 reference manual, section "Embedded Flash memory interface"
(program/erase parallelism); the USB 2.0 standard (Universal Serial Bus, Revision 2.0),
chapter 5 "USB Data Flow Model" (1 ms frames at full speed, control transfers). A
host that waits for the poll time-out before each status request adds its rounding
to whole ms, which the estimate leaves out.
"""


def insert_part(existing, part):
    """The report file with its programming part, between this benchmark's
    markers, replaced by part; every other part of the file is kept. Without
    the markers the part goes after the title, and an old unmarked report of
    this benchmark (all that stood before another part's markers) goes."""
    block = f"{BEGIN_MARKER}\n{part.rstrip()}\n{END_MARKER}"
    pattern = re.compile(re.escape(BEGIN_MARKER) + ".*?" + re.escape(END_MARKER), re.S)
    if pattern.search(existing):
        return pattern.sub(lambda _: block, existing, count=1)
    others = existing[existing.index("<!--"):] if "<!--" in existing else ""
    return f"{DOCUMENT_TITLE}\n{block}\n" + (f"\n{others.rstrip()}\n" if others else "")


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
