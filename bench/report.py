"""The benchmark's report: its tables of whole runs, costs, programming windows
and the full image in detail, its verdicts on the aims, the estimate of a real
stick, and its place in the report file, between its own markers."""

import datetime
import os
import platform
import re
import subprocess
from pathlib import Path

from analysis import (PROTOCOL_REQUESTS_PER_BLOCK, REAL_SECTOR_ERASE_MS, REAL_WORD_BYTES,
                      REAL_WORD_PROGRAM_US, fixed_and_per_block, over_limit, pairwise_ratios,
                      real_stick_estimate, spread, writing_ms)
from measuring import (BARE, BARE_LIKE_TOOL, DFU_UTIL, DFU_UTIL_ARGUMENTS, FULL_IMAGE, PROFILES,
                       RUNNERS, TOOL)

# The aims about dfu-util and the test bed's limit hold from this size on.
AIM_MIN_IMAGE = 128 * 1024
AIM_PROFILE = "realistic"
LIMIT_MARGIN_AIM = 0.03
GUI_LATENESS_AIM_MS = 50

BEGIN_MARKER = "<!-- bench:begin -->"
END_MARKER = "<!-- bench:end -->"
DOCUMENT_TITLE = "# Performance\n"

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

def heading(pairs, load_before, load_after):
    return f"""## Programming

Written by `scripts/bench` on {datetime.date.today().isoformat()}: {machine_line()}.
Load average (1, 5, 15 min) {load_before} before the runs and {load_after} after;
{pairs} pairs per image and profile."""


def programs_text(results, pattern):
    return f"""Each image ({', '.join(image_label(size) for size in sorted(results))}; the last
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
  the tool's {len(pattern)} requests a block as its trace shows them."""


METHOD_TEXT = """Other work loads this machine meanwhile, so the four run pair by pair, one of each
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
instant profile demands no waits: its times are the host's and the USB path's alone."""


def whole_runs_section(results):
    return f"""### Whole runs

{whole_run_table(results)}

CPU time (user + system) and peak RSS of the whole runs:

{resource_table(results)}"""


def costs_section(results):
    return f"""### Fixed cost and cost per block

The whole run minus the job floor, fitted pair by pair over the four images as
fixed + per block × blocks (least squares); in ms.

{cost_table(results)}"""


def windows_section(results, pattern):
    return f"""### Programming windows

The writing part of each window (for the tool, its window without the read-back);
the ratios as the time over the bare writer's, pair by pair.

{window_table(results, pattern)}"""


def full_image_section(full, pattern):
    dfu_pattern = full["instant", DFU_UTIL][0]["pattern"]
    return f"""### The full image in detail

A program's own waits are those beyond the job floor that its requests cause.

{detail_table(full, pattern)}

{tool_table(full)}

Requests of one block, tool: {', '.join(pattern)}.
Requests of one block, dfu-util: {', '.join(dfu_pattern)}."""


def aims_section(results, pattern):
    return "### Aims\n\n" + "\n".join(aim_lines(results, pattern))


def real_stick_text(full):
    return f"""### On a real stick

An estimate, not a measurement: a {FULL_IMAGE:,}-byte update on an STM32F4-class
part, three 128 KiB sectors erased at {REAL_SECTOR_ERASE_MS[0] / 1000:.0f} s typical
({REAL_SECTOR_ERASE_MS[1] / 1000:.0f} s maximum) each and {FULL_IMAGE // REAL_WORD_BYTES:,}
32-bit words programmed at {REAL_WORD_PROGRAM_US[0]} µs typical
({REAL_WORD_PROGRAM_US[1]} µs maximum) each, with the request count of each program's
window above taken at one control transfer per 1 ms frame. Typical (maximum) times;
the host's share is what its requests take of the whole.

{real_stick_section(full)}

{SOURCES_TEXT}"""


SOURCES_TEXT = """Sources: STM32F405xx/STM32F407xx datasheet (ST DS8626), section "Electrical
characteristics", subsection "Flash memory", table "Flash memory programming"
(t_prog word programming time and t_ERASE128KB sector erase time at x32
parallelism, 2.7 V to 3.6 V; at x8 parallelism, below 2.7 V, an erase takes about
twice as long); RM0090 reference manual, section "Embedded Flash memory interface"
(program/erase parallelism); the USB 2.0 standard (Universal Serial Bus, Revision 2.0),
chapter 5 "USB Data Flow Model" (1 ms frames at full speed, control transfers). A
host that waits for the poll time-out before each status request adds its rounding
to whole ms, which the estimate leaves out."""


def document(results, pattern, pairs, load_before, load_after):
    """The report's programming part, in markdown."""
    full = results[FULL_IMAGE]
    sections = [heading(pairs, load_before, load_after), programs_text(results, pattern),
                METHOD_TEXT, whole_runs_section(results), costs_section(results),
                windows_section(results, pattern), full_image_section(full, pattern),
                aims_section(results, pattern), real_stick_text(full)]
    return "\n\n".join(sections) + "\n"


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
