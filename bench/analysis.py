"""The benchmark's reading of the stick's trace and of the runs: the programming
window, its steps and their phases, the job floor and each program's own waits,
the read-back and block order costs; the spreads, the pairwise ratios, the fit
of fixed and per-block costs, and the estimate of a real stick."""

import statistics

FLASH_BASE = 0x08000000
APPLICATION_ADDRESS = 0x08020000
SECTOR_SIZE = 128 * 1024
TRANSFER_SIZE = 1024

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
