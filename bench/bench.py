#!/usr/bin/env python3
"""Programming benchmark: the update tool against dfu-util on the virtual stick.

Programs one 393,204-byte image into a fresh virtual stick per run, alternating
the tool (the real program, driven through its window by the preloaded run
driver, the package served by the reference update server) and dfu-util, on the
instant and the realistic timing profile. Times and request counts come from the
stick's own trace. Prints one table and writes it, with the machine's core count
and the date, into the report file.

Must run where 127.0.0.1:80 is free and reachable, e.g. under tests/run-in-netns.
"""

import argparse
import datetime
import json
import os
import platform
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

IMAGE_LENGTH = 393_204
IMAGE_SEED = 0x0413
IMAGE_VERSION = (2, 0, 0)  # major, minor, patch; newer than the stick's 1.0.0
VERSION_OFFSET = 0x1C
HARDWARE_REVISION = 2
FLASH_BASE = 0x08000000
APPLICATION_ADDRESS = 0x08020000
TRANSFER_SIZE = 1024
PROFILES = ("instant", "realistic")

SERVER_ADDRESS = ("127.0.0.1", 80)
SERVER_START_SECONDS = 15
RUN_LIMIT_SECONDS = 180

DFU_UTIL_ARGUMENTS = ["-a", "0", "-s", f"0x{APPLICATION_ADDRESS:08x}",
                      "-t", str(TRANSFER_SIZE), "-D"]
TOOL_SUCCESS_LINE = "Successfully programmed"
TOOL_PROGRESS_MAXIMUM = 29

# DFU 1.1 / DfuSe as they show in the trace.
REQUEST_OUT = 0x21
REQUEST_IN = 0xA1
DFU_DNLOAD = 1
DFU_UPLOAD = 2
DFU_GETSTATUS = 3
DFU_ABORT = 6
STATE_DNLOAD_SYNC = 3
STATE_DNLOAD_IDLE = 5
DFUSE_SET_ADDRESS = 0x21
DFUSE_ERASE = 0x41
DFUSE_COMMAND_LENGTH = 5

# DNLOAD, the GETSTATUS that starts the step, the GETSTATUS that finds it done.
PROTOCOL_REQUESTS_PER_BLOCK = 3

# Aims of the benchmark.
FLOOR_MARGIN_AIM = 0.02
GUI_LATENESS_AIM_MS = 50

ROOT = Path(__file__).resolve().parent.parent


class BenchError(Exception):
    pass


# --- the trace --------------------------------------------------------------


def is_dnload(entry):
    return entry["bmRequestType"] == REQUEST_OUT and entry["bRequest"] == DFU_DNLOAD


def is_status(entry):
    return entry["bmRequestType"] == REQUEST_IN and entry["bRequest"] == DFU_GETSTATUS


def is_data_block(entry):
    return is_dnload(entry) and entry["wValue"] >= 2 and entry["result"] > 0


def dfuse_command(entry):
    """(command code, address) of a DfuSe command DNLOAD, else None."""
    data = bytes.fromhex(entry["data"])
    if not is_dnload(entry) or entry["wValue"] != 0 or len(data) != DFUSE_COMMAND_LENGTH:
        return None
    return data[0], int.from_bytes(data[1:], "little")


def poll_timeout_ms(entry):
    data = bytes.fromhex(entry["data"])
    return data[1] | data[2] << 8 | data[3] << 16


def completion(window, block):
    """Index of the status reply that reports the DNLOAD at index block done."""
    return next((i for i in range(block + 1, len(window))
                 if is_status(window[i]) and window[i]["state"] == STATE_DNLOAD_IDLE), None)


def programming_window(trace):
    """Indexes of the first DfuSe command into the application area and of the
    status reply that reports the last data block carried out."""
    start = next((i for i, entry in enumerate(trace)
                  if (command := dfuse_command(entry)) and command[1] >= APPLICATION_ADDRESS),
                 None)
    blocks = [i for i, entry in enumerate(trace) if is_data_block(entry)]
    if start is None or not blocks:
        raise BenchError("the trace holds no programming")
    end = completion(trace, blocks[-1])
    if end is None:
        raise BenchError("the last block was never reported done")
    return start, end


def floor_ms(window):
    """The waits the device asked for: the poll time-out of the status reply
    that starts each step (the one right after a DNLOAD left dfuDNLOAD-SYNC)."""
    return sum(poll_timeout_ms(entry) for previous, entry in zip(window, window[1:])
               if is_status(entry) and previous["state"] == STATE_DNLOAD_SYNC)


def request_name(entry):
    command = dfuse_command(entry)
    if command:
        return {DFUSE_SET_ADDRESS: "set-address", DFUSE_ERASE: "erase"}.get(command[0], "command")
    if is_data_block(entry):
        return "DNLOAD"
    if is_status(entry):
        return "GETSTATUS"
    return f"request {entry['bRequest']}"


def block_pattern(window):
    """The requests of one block in the middle of the image: those after the
    previous block was reported done, up to its own report."""
    blocks = [i for i, entry in enumerate(window) if is_data_block(entry)]
    middle = len(blocks) // 2
    if middle == 0:
        return []
    first, last = completion(window, blocks[middle - 1]), completion(window, blocks[middle])
    return [request_name(entry) for entry in window[first + 1:last + 1]]


def analyse(trace):
    start, end = programming_window(trace)
    window = trace[start:end + 1]
    blocks = sum(1 for entry in window if is_data_block(entry))
    return {
        "windowMs": window[-1]["t"] - window[0]["t"],
        "floorMs": floor_ms(window),
        "requests": len(window),
        "blocks": blocks,
        "pattern": block_pattern(window),
    }


# --- the runs -----------------------------------------------------------------


def make_image():
    image = bytearray(random.Random(IMAGE_SEED).randbytes(IMAGE_LENGTH))
    major, minor, patch = IMAGE_VERSION
    image[VERSION_OFFSET:VERSION_OFFSET + 4] = bytes([patch, minor, major, 0])
    return bytes(image)


def version_text(version):
    return ".".join(str(part) for part in version)


def make_catalog(folder, image):
    folder.mkdir()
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
    def __init__(self, build, work, image):
        self.launcher = build / "virtualstick" / "virtual-stick"
        self.tool = build / "src" / "arcade-stick-update-tool"
        self.driver = build / "bench" / "libstick-bench-driver.so"
        self.work = work
        self.image = image
        self.image_path = work / "image.bin"
        self.image_path.write_bytes(image)
        self.runs = 0

    def launch(self, profile, command, environment=None):
        """Runs command with a fresh stick; the stick's trace and flash after."""
        self.runs += 1
        trace_path = self.work / f"trace-{self.runs}.jsonl"
        flash_path = self.work / f"flash-{self.runs}.bin"
        run = subprocess.run(
            [self.launcher, "--profile", profile, "--trace", trace_path,
             "--flash-dump", flash_path, "--", *command],
            cwd=self.work, env={**os.environ, **(environment or {})}, capture_output=True,
            text=True, timeout=RUN_LIMIT_SECONDS)
        if run.returncode != 0:
            raise BenchError(f"{command[0]} failed ({run.returncode}):\n{run.stdout}{run.stderr}")
        self.check_flash(flash_path.read_bytes(), command[0])
        trace = read_trace(trace_path)
        trace_path.unlink()
        flash_path.unlink()
        return analyse(trace)

    def check_flash(self, flash, who):
        offset = APPLICATION_ADDRESS - FLASH_BASE
        if flash[offset:offset + len(self.image)] != self.image:
            raise BenchError(f"after {who} the flash does not hold the image")

    def run_dfu_util(self, profile):
        return self.launch(profile, ["dfu-util", *DFU_UTIL_ARGUMENTS, self.image_path.name])

    def run_tool(self, profile):
        report_path = self.work / "driver-report.json"
        report_path.unlink(missing_ok=True)
        # Only the tool gets the driver; the launcher keeps its own preload in front.
        command = ["sh", "-c", f'LD_PRELOAD="$LD_PRELOAD:{self.driver}" exec "{self.tool}"']
        result = self.launch(profile, command, {"QT_QPA_PLATFORM": "offscreen",
                                                "STICK_BENCH_REPORT": str(report_path)})
        report = json.loads(report_path.read_text())
        if not report.get("ok") or TOOL_SUCCESS_LINE not in report.get("log", "") \
                or report.get("progress") != TOOL_PROGRESS_MAXIMUM:
            raise BenchError(f"the tool's run did not program the image: {report}")
        return {**result, **report}


def measure(bench, profile, pairs):
    """pairs runs of each, the two alternating, so that drift strikes both alike."""
    tool, dfu_util = [], []
    for pair in range(pairs):
        order = [(tool, bench.run_tool), (dfu_util, bench.run_dfu_util)]
        for results, run in order if pair % 2 == 0 else reversed(order):
            results.append(run(profile))
            print(f"  {profile} pair {pair + 1}: {'tool' if results is tool else 'dfu-util'} "
                  f"{results[-1]['windowMs']:.1f} ms", flush=True)
    return tool, dfu_util


# --- the report -------------------------------------------------------------


def median_of(runs, key):
    return statistics.median(run[key] for run in runs)


def summarise(tool, dfu_util):
    summary = {"pairs": len(tool)}
    for name, runs in (("tool", tool), ("dfu", dfu_util)):
        window = median_of(runs, "windowMs")
        floor = median_of(runs, "floorMs")
        blocks = runs[0]["blocks"]
        summary[name] = {
            "ms": window,
            "floorMs": floor,
            "overFloor": (window - floor) / floor if floor > 0 else None,
            "requestsPerBlock": median_of(runs, "requests") / blocks,
            "msPerBlock": window / blocks,
            "overFloorPerBlockMs": (window - floor) / blocks,
            "hostMsPerRequest": (window - floor) / median_of(runs, "requests"),
            "blocks": blocks,
            "pattern": runs[len(runs) // 2]["pattern"],
        }
    summary["ratio"] = statistics.median(t["windowMs"] / d["windowMs"]
                                         for t, d in zip(tool, dfu_util))
    summary["peakRssKiB"] = max(run["peakRssKiB"] for run in tool)
    summary["rssBeforeKiB"] = max(run["rssBeforeKiB"] for run in tool)
    summary["maxLateMs"] = max(run["maxLateMs"] for run in tool)
    summary["runMs"] = median_of(tool, "runMs")
    return summary


def percent(fraction):
    return "n/a (no waits)" if fraction is None else f"{fraction * 100:+.2f} %"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def both(key, form="{:.3f}", unit=" ms"):
    """A cell with the tool's value and dfu-util's."""
    return lambda s: f"{form.format(s['tool'][key])} / {form.format(s['dfu'][key])}{unit}"


TABLE_ROWS = [
    ("pairs (tool, dfu-util alternating)", lambda s: str(s["pairs"])),
    ("tool: median programming time", lambda s: f"{s['tool']['ms']:.1f} ms"),
    ("dfu-util: median programming time", lambda s: f"{s['dfu']['ms']:.1f} ms"),
    ("median pairwise ratio tool / dfu-util", lambda s: f"{s['ratio']:.3f}"),
    ("device floor, tool / dfu-util", both("floorMs", "{:.0f}")),
    ("tool over its floor", lambda s: percent(s["tool"]["overFloor"])),
    ("dfu-util over its floor", lambda s: percent(s["dfu"]["overFloor"])),
    ("requests per block, tool / dfu-util", both("requestsPerBlock", "{:.2f}", "")),
    ("time per block, tool / dfu-util", both("msPerBlock")),
    ("time over the floor per block, tool / dfu-util", both("overFloorPerBlockMs")),
    ("time over the floor per request, tool / dfu-util", both("hostMsPerRequest")),
    ("tool: whole update run, click to end (median)", lambda s: f"{s['runMs']:.0f} ms"),
    ("tool: peak RSS of a whole update run (before the run)",
     lambda s: f"{mib(s['peakRssKiB'])} ({mib(s['rssBeforeKiB'])})"),
    ("tool: worst lateness of the GUI thread's 10 ms timer", lambda s: f"{s['maxLateMs']:.1f} ms"),
]


def table(summaries):
    lines = ["| Measure | " + " | ".join(PROFILES) + " |",
             "|---|" + "---|" * len(PROFILES)]
    for label, cell in TABLE_ROWS:
        lines.append(f"| {label} | " + " | ".join(cell(summaries[p]) for p in PROFILES) + " |")
    return "\n".join(lines)


def aim_lines(summaries):
    realistic, instant = summaries["realistic"], summaries["instant"]
    over = realistic["tool"]["overFloor"]
    late = max(s["maxLateMs"] for s in summaries.values())
    checks = [
        (f"realistic: tool within {FLOOR_MARGIN_AIM * 100:.0f} % of the device's floor",
         over is not None and over <= FLOOR_MARGIN_AIM, percent(over)),
        ("realistic: tool no slower than dfu-util", realistic["ratio"] <= 1,
         f"ratio {realistic['ratio']:.3f}"),
        (f"GUI thread never late by more than {GUI_LATENESS_AIM_MS} ms",
         late <= GUI_LATENESS_AIM_MS, f"worst {late:.1f} ms"),
    ]
    lines = [f"- {what}: {'met' if ok else 'NOT MET'} ({value})" for what, ok, value in checks]
    return lines + [instant_line(instant), budget_line(realistic, instant)]


def instant_line(instant):
    tool, dfu = instant["tool"], instant["dfu"]
    return (f"- instant: ratio {instant['ratio']:.3f}: {tool['requestsPerBlock']:.2f} requests per "
            f"block against {dfu['requestsPerBlock']:.2f} (ratio {request_ratio(instant):.3f}) at "
            f"{tool['hostMsPerRequest']:.3f} / {dfu['hostMsPerRequest']:.3f} ms a request (ratio "
            f"{tool['hostMsPerRequest'] / dfu['hostMsPerRequest']:.3f})")


def budget_line(realistic, instant):
    tool = realistic["tool"]
    budget = tool["floorMs"] * FLOOR_MARGIN_AIM / tool["blocks"]
    requests = instant["tool"]["msPerBlock"]
    waits = tool["overFloorPerBlockMs"] - requests
    minimum = PROTOCOL_REQUESTS_PER_BLOCK * instant["tool"]["hostMsPerRequest"] + waits
    return (f"- realistic: {FLOOR_MARGIN_AIM * 100:.0f} % of the floor leaves {budget:.3f} ms a "
            f"block; the tool spends {tool['overFloorPerBlockMs']:.3f} ms: {requests:.3f} ms in "
            f"its requests (their time on the instant profile) and {waits:.3f} ms that come with "
            f"its waits (sleeps that end late, requests slower after a sleep). The "
            f"{PROTOCOL_REQUESTS_PER_BLOCK} requests a block that DFU needs at the least (the "
            f"DNLOAD, the GETSTATUS that starts the step, the one that finds it done) would take "
            f"about {minimum:.3f} ms")


def request_ratio(summary):
    return summary["tool"]["requestsPerBlock"] / summary["dfu"]["requestsPerBlock"]


def machine_line():
    cpu = next((line.split(":", 1)[1].strip() for line in
                Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), platform.machine())
    dfu_util = subprocess.run(["dfu-util", "--version"], capture_output=True, text=True)
    return (f"{len(os.sched_getaffinity(0))} cores ({cpu}), Linux {platform.release()}, "
            f"{dfu_util.stdout.splitlines()[0] if dfu_util.stdout else 'dfu-util'}")


def document(summaries):
    instant = summaries["instant"]
    blocks = instant["tool"]["blocks"]
    return f"""# Performance

Written by `scripts/bench` on {datetime.date.today().isoformat()}: {machine_line()}.

One image of {IMAGE_LENGTH:,} bytes ({blocks} blocks of up to {TRANSFER_SIZE} bytes, three
128 KiB sectors) is programmed into the virtual stick, a fresh stick for every
run, by the tool and by dfu-util in turn. The tool runs as a user runs it: the real
program, its window clicked by a preloaded driver (`bench/rundriver.cpp`), the
package served by the reference update server on a private loopback. dfu-util runs
as `dfu-util {' '.join(DFU_UTIL_ARGUMENTS)} image.bin`. Each run's flash is checked
against the image.

Times are the stick's: from its trace, from the first DfuSe command into the
application area (the tool's set-address, dfu-util's first erase) to the status
reply that reports the last block written. The floor is the sum of the waits the
device asked for, the bwPollTimeout of the status reply that starts each erase,
set-address and block. The instant profile asks for none, so its times are the
host's and the USB path's alone. Peak RSS is the program's VmHWM at the end of the
run; the lateness is how much later than 10 ms a timer on the GUI thread fired,
from the click on Yes to the end of the run.

{table(summaries)}

Requests of one block, tool: {', '.join(instant['tool']['pattern'])}.
Requests of one block, dfu-util: {', '.join(instant['dfu']['pattern'])}.

{chr(10).join(aim_lines(summaries))}
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True, help="build tree with the targets")
    parser.add_argument("--pairs", type=int, default=5, help="pairs of runs per profile")
    parser.add_argument("--output", type=Path, help="markdown file to write the report into")
    arguments = parser.parse_args()
    if arguments.pairs < 1:
        parser.error("--pairs needs at least 1")

    with tempfile.TemporaryDirectory(prefix="stick-bench-") as folder:
        work = Path(folder)
        image = make_image()
        make_catalog(work / "catalog", image)
        server = subprocess.Popen([ROOT / "updateserver" / "local-server", "--catalog", work / "catalog"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_server(server)
            bench = Bench(arguments.build.resolve(), work, image)
            summaries = {profile: summarise(*measure(bench, profile, arguments.pairs))
                         for profile in PROFILES}
        finally:
            server.terminate()
            server.wait(timeout=SERVER_START_SECONDS)

    text = document(summaries)
    print(text)
    if arguments.output:
        arguments.output.write_text(text)


if __name__ == "__main__":
    try:
        main()
    except (BenchError, subprocess.SubprocessError, OSError) as error:
        print(f"bench: {error}", file=sys.stderr)
        sys.exit(1)
