#!/usr/bin/python3
"""A factory's year of the board plan (examples/board.toml) as JSON reports
(schema 3), as three stations' `quillbench run --json` writes them, in
folders of CHUNK reports each, for the store bench at factory scale:

    gen_year.py DIR COUNT [CHUNK] [SEED]

writes DIR/00000, DIR/00001, ... and prints each folder's path once it is
whole. It writes at most two folders ahead of the reader: it waits while
the folder two before the next one is still there, so that the reader
imports one folder and takes it away while the next is written.

The line: boards come to one of three stations, line-1 to line-3, which
keep when each run reached them ("received"). About 4 % of boards fail
their first run (a weak modem, a biased gyroscope, a slow or failing flash
disk, lost samples) and are retested, most of them soon; a few runs are
error runs or runs the station lost, a few boards have no serial. Two
faults are injected: line-3's modem meter reads 1.5 dB high all year, and
from three quarters of the year on the accelerometers of every board read
ever higher, by 1.5 of their boards' standard deviation at the end.

Each series' statistics (mean, standard deviation, extremes) are those of
real samples: samples of the standard normal are drawn in bulk, a folder
at a time, and each run scales its own to its board's centre and spread.
"""
import json
import os
import sys
import time
import uuid
from datetime import datetime, timedelta, timezone

import numpy as np

from report_parts import ACCEL_NORM, GYRO, fail_breaches, test, value, within

out, count = sys.argv[1], int(sys.argv[2])
chunk = int(sys.argv[3]) if len(sys.argv) > 3 else 25000
seed = int(sys.argv[4]) if len(sys.argv) > 4 else 23
rng = np.random.default_rng(seed)
os.makedirs(out, exist_ok=True)

SIGNAL = {"min": -95.0, "max": -51.0}
START = datetime(2025, 12, 1, 6, 0, tzinfo=timezone.utc)
DRIFT_FROM = 3 * count // 4  # the run the accelerometers begin to drift at
DRIFT = 1.5 * 250            # counts, at the last run

# The series of a run: name, samples, and which of a run's unit samples
# they are drawn from (one row of the folder's block per series).
SERIES_60 = ["gyro_x", "gyro_y", "gyro_z", "accel_x", "accel_y", "accel_z", "mag_x", "mag_y", "mag_z"]
SERIES_20 = [f"{t}_{a}" for t in ("gyroscope", "accelerometer", "compass") for a in "xyz"] + ["proximity", "light"]
SERIES_19 = ["gyroscope_i", "accelerometer_i", "compass_i", "proximity_i", "light_i"]
SERIES_59 = ["imu_i", "mag_i"]


def unit_stats(n, rows, k):
    """Mean, population standard deviation, min and max of n standard
    normal samples, for each of k runs and each row: arrays (rows, k)."""
    z = rng.standard_normal((rows, k, n))
    return z, z.mean(axis=2), z.std(axis=2), z.min(axis=2), z.max(axis=2)


def block(k):
    """The folder's standard samples, summarised per run."""
    b = {}
    z60, *s60 = unit_stats(60, len(SERIES_60), k)
    for i, name in enumerate(SERIES_60):
        b[name] = [s[i] for s in s60]
    # The norms of the accelerometer and the magnetometer, from their own
    # samples at the line's centres; a board's own g shifts its norm.
    acc = np.sqrt((120 + 30 * z60[3]) ** 2 + (-80 + 30 * z60[4]) ** 2 + (16384 + 30 * z60[5]) ** 2)
    mag = np.sqrt((150 + 6 * z60[6]) ** 2 + (-20 + 6 * z60[7]) ** 2 + (300 + 6 * z60[8]) ** 2)
    for name, v in (("accel_norm", acc), ("field_norm", mag)):
        b[name] = [v.mean(axis=1), v.std(axis=1), v.min(axis=1), v.max(axis=1)]
    for n, names in ((20, SERIES_20), (19, SERIES_19), (59, SERIES_59), (6, ["rate"])):
        _, *s = unit_stats(n, len(names), k)
        for i, name in enumerate(names):
            b[name] = [x[i] for x in s]
    b["u"] = rng.random((k, 8))
    b["g"] = rng.standard_normal((k, 4))
    return b


class Run:
    """One run's share of the folder's block."""

    def __init__(self, b, j):
        self.b, self.j = b, j

    def series(self, key, name, unit, centre, spread, n, limit=None):
        mean, sd, lo, hi = (float(x[self.j]) for x in self.b[key])
        m = {"name": name, "unit": unit, "value": centre + spread * mean, "count": n, "min": centre + spread * lo,
             "mean": centre + spread * mean, "max": centre + spread * hi, "stddev": spread * sd}
        if limit is not None:
            m["limit"], m["passed"] = limit, within(m, limit)
        return m


def lines_of(ms, keys, fmt, n):
    """A test's value lines, about one in six of its values: its first
    series' means (the store keeps no line; their size is a report's)."""
    text = fmt.format(*(int(m["mean"]) for m in ms[:keys]))
    return [{"status": 0, "text": text}] * (n // 6)


def board_run(board, run, index, station):
    """One run's tests; `board` holds the board's own biases, so a retest
    of a weak board is still weak now and then."""
    u, g = run.b["u"][run.j], run.b["g"][run.j]
    drift = DRIFT * (index - DRIFT_FROM) / (count - DRIFT_FROM) if index >= DRIFT_FROM else 0.0
    gyro = [run.series(f"gyro_{a}", f"gyro_{a}", "counts", board["gyro_bias"][i], 40, 60, GYRO) for i, a in enumerate("xyz")]
    acc = [run.series("accel_x", "accel_x", "counts", 120, 30, 60), run.series("accel_y", "accel_y", "counts", -80, 30, 60),
           run.series("accel_z", "accel_z", "counts", board["g"] + drift, 30, 60)]
    gaps = 1.0 if u[0] < 0.004 else 0.0
    ms = gyro + acc + [run.series("accel_norm", "accel_norm", "counts", board["g"] + drift - 16384, 1, 60, ACCEL_NORM),
                       run.series("rate", "rate", "Hz", 100, 0.5, 6), value("gaps", None, gaps, {"max": 0.0}),
                       value("values", None, 60.0), run.series("imu_i", "report_interval", "s", 0.1, 0.002, 59)]
    tests = [test("imu", "imustreamcheck", ms, lines_of(ms, 3, "Gyro ({},{},{}),Accel (120,-80,16384),timestamp : 0", 60),
                  "stopped after 60 values")]
    ms = [run.series("mag_x", "mag_x", "counts", 150, 6, 60), run.series("mag_y", "mag_y", "counts", -20, 6, 60),
          run.series("mag_z", "mag_z", "counts", 300, 6, 60), run.series("field_norm", "field_norm", "counts", 0.0, 1, 60),
          value("values", None, 60.0), run.series("mag_i", "report_interval", "s", 0.1, 0.002, 59)]
    tests.append(test("magnetometer", "magstreamcheck", ms, lines_of(ms, 3, "({},{},{})", 60), "stopped after 60 values"))
    for name, program in (("gyroscope", "spincheck"), ("accelerometer", "tiltcheck"), ("compass", "headingcheck")):
        ms = [run.series(f"{name}_{a}", a, "counts", 0, 50, 20) for a in "xyz"] + \
             [value("values", None, 20.0), run.series(f"{name}_i", "report_interval", "s", 1, 0.01, 19)]
        tests.append(test(name, program, ms, lines_of(ms, 3, "({},{},{})", 20), "stopped after 20 values"))
    for name, program, centre in (("proximity", "nearcheck", 90), ("light", "lumcheck", 450)):
        ms = [run.series(name, "value", "counts", centre, 10, 20), value("values", None, 20.0),
              run.series(f"{name}_i", "report_interval", "s", 1, 0.01, 19)]
        tests.append(test(name, program, ms, lines_of(ms, 1, "({})", 20), "stopped after 20 values"))
    level = float(round(board["level"] + 3 * g[0] + (1.5 if station == "line-3" else 0.0)))
    tests.append(test("modem", "modemcheck", [value("signal_level", "dBm", level, SIGNAL)],
                      [{"status": 0, "text": f"single level={int(level)} dB"}, {"status": 0, "text": "test done"}], "test done",
                      start=2.0, duration=36.0))
    disk_fails = u[1] < board["disk_fail"]
    tests.append(test("storage", "fillverify", [value("throughput", "MiB/s", max(0.1, board["disk"] + 2.5 * float(g[1])), {"min": 2.0})],
                      [], "exit status 1" if disk_fails else "exit status 0", "fail" if disk_fails else "pass",
                      start=38.0, duration=20.0))
    tests.append(test("flash", "flashpoke", [value("result", None, 0.0)], [], "exit status 0", start=58.0, duration=0.5))
    if u[2] < 0.002:  # the fixture lost the board: an error run
        t = tests[7]
        t["outcome"], t["reason"] = "error", "killed by SIGKILL"
        t["measurements"] = [{"name": "signal_level", "unit": "dBm", "limit": SIGNAL, "passed": False}]
    return fail_breaches(tests)


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def report(serial, station, t0, tests, received, lost, pick):
    """A run's report: `t0` is when it started by the board's clock,
    `received` when it reached the station; a `lost` run ends where its
    events stopped."""
    outcome = "error" if lost or any(t["outcome"] == "error" for t in tests) else \
        "fail" if any(t["outcome"] == "fail" for t in tests) else "pass"
    items = []
    for i, t in enumerate(tests):
        stream = t["program"].endswith("check") and t["program"] != "modemcheck"
        items.append({"name": t["name"], "id": 20 if t["name"] == "modem" else i + 1, "program": t["program"],
                      "background": stream, "pass_rule": "values" if stream else "status",
                      "passed": t["outcome"] == "pass", "outcome": t["outcome"], "reason": t["reason"],
                      "values": len(t["lines"]), "started": iso(t0 + timedelta(seconds=t["start"])),
                      "duration_seconds": t["duration"],
                      "program_end": {"exit_status": 0, "seconds": t["duration"], "timed_out": False, "stopped": False},
                      "measurements": t["measurements"], "console": [], "lines": t["lines"]})
    passed = sum(1 for t in tests if t["outcome"] == "pass")
    r = {"schema_version": 3, "run_id": str(uuid.UUID(int=int(pick.integers(0, 2 ** 63)) << 65 | int(pick.integers(0, 2 ** 63)), version=4)),
         "tool": {"name": "quillbench", "version": "0.1.0"}, "started": iso(t0), "host": station,
         "board": {"model": "Quill board rev B", "serial": serial, "serial_from": "option" if serial else None,
                   "station": station, "operator": ("ana", "bo", "chen", "dita")[int(pick.integers(4))]},
         "plan": "/usr/share/quillbench/examples/board.toml", "plan_sha256": "5" * 64,
         "elapsed_seconds": 60.0 + float(pick.random()) * 5, "ended": "complete", "outcome": outcome, "tests": items,
         "passed": passed, "failed": len(tests) - passed, "errors": sum(1 for t in tests if t["outcome"] == "error"),
         "received": {"at": iso(received), "station": station, "slot": "ABCD"[int(pick.integers(4))]}}
    if lost:
        r["reason"] = "the board's events stopped: Connection to 10.0.0.7 closed by remote host. (exit status 255)"
    return r


def new_board(n, pick):
    r = pick.random(6)
    z = pick.standard_normal(6)
    return {"serial": f"QY{n:08d}" if r[0] > 0.003 else None,
            "gyro_bias": [float(z[i]) * (60 if r[1 + i] > 0.008 else 400) for i in range(3)],
            "g": 16384 + 250 * float(z[3]), "level": -72 + 6 * float(z[4]) if r[4] > 0.008 else -99.0,
            "disk": 22 + 4 * float(z[5]), "disk_fail": 0.008, "runs": 0, "station": None}


def main():
    pick = np.random.default_rng(seed + 1)  # the line's choices, apart from the samples
    clock = START
    boards = 0
    retests = []  # boards waiting for their retest: (due, board)
    written = 0
    folder = 0
    while written < count:
        # Never more than two folders ahead of the reader.
        while folder >= 2 and os.path.exists(os.path.join(out, f"{folder - 2:05d}")):
            time.sleep(0.05)
        k = min(chunk, count - written)
        b = block(k)
        part = os.path.join(out, f"{folder:05d}.part")
        os.makedirs(part)
        for j in range(k):
            if retests and (retests[0][0] <= written or pick.random() < 0.3):
                _, board = retests.pop(0)
            else:
                boards += 1
                board = new_board(boards, pick)
            clock += timedelta(seconds=float(pick.uniform(20, 43)))
            # A board's first station is any of the three; a retest goes
            # to the next one along.
            board["station"] = int(pick.integers(3)) if board["station"] is None else (board["station"] + 1) % 3
            station = f"line-{1 + board['station']}"
            tests = board_run(board, Run(b, j), written, station)
            board["runs"] += 1
            lost = pick.random() < 0.002
            if lost:  # the station lost the board halfway: the tests that ended before
                tests = tests[:int(pick.integers(len(tests)))]
            received = clock + timedelta(seconds=float(pick.uniform(60, 70)))
            r = report(board["serial"], station, clock, tests, received, lost, pick)
            with open(os.path.join(part, f"run-{written:07d}.json"), "w") as f:
                f.write(json.dumps(r))
            written += 1
            # A failed board goes back on the fixture, most of them soon.
            if r["outcome"] != "pass" and board["serial"] and board["runs"] < 3:
                board["disk_fail"] = 0.002
                board["level"] = board["level"] + 4 if board["level"] < -90 else board["level"]
                retests.append((written + int(pick.integers(1, 41)), board))
        done = os.path.join(out, f"{folder:05d}")
        os.rename(part, done)
        print(done, flush=True)
        folder += 1
    print(f"{written} reports of {boards} boards", file=sys.stderr)


main()
