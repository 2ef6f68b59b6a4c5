#!/usr/bin/python3
"""Writes COUNT JSON reports (schema 3) of the board plan (examples/board.toml)
into DIR, as `quillbench run --json` writes them, with seeded, realistic
measurements: about 5 % of boards fail their first run (a weak modem, a
biased gyroscope, a slow or failing flash disk, lost samples) and are
retested; a few runs are error runs, a few are runs the station lost, a few
have no serial. The reports of station line-1 carry the station's
"received" time, and so do those of the 1 % of boards without a clock, whose
own clock says 1970.

    gen_reports.py DIR [COUNT] [SEED]
"""
import json
import math
import os
import random
import sys
import uuid
from datetime import datetime, timedelta, timezone

from report_parts import ACCEL_NORM, GYRO, fail_breaches, test, value, within

out, count = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 10000
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 23)
os.makedirs(out, exist_ok=True)

def series(name, unit, samples, limit=None):
    n = len(samples)
    mean = sum(samples) / n
    sd = math.sqrt(sum((x - mean) ** 2 for x in samples) / n)
    m = {"name": name, "unit": unit, "value": mean, "count": n, "min": min(samples), "mean": mean,
         "max": max(samples), "stddev": sd}
    if limit is not None:
        m["limit"], m["passed"] = limit, within(m, limit)
    return m


def board_run(board, retest, t0):
    """One run's tests; `board` holds the board's own biases, so a retest of
    a weak board is still weak now and then."""
    tests = []
    n = 60
    gyro = [[rng.gauss(board["gyro_bias"][a], 40) for _ in range(n)] for a in range(3)]
    acc = [[rng.gauss(b, 30) for _ in range(n)] for b in (120, -80, board["g"])]
    norm = [math.sqrt(acc[0][i] ** 2 + acc[1][i] ** 2 + acc[2][i] ** 2) for i in range(n)]
    gaps = 1 if rng.random() < 0.004 else 0
    ms = [series("gyro_x", "counts", gyro[0], GYRO), series("gyro_y", "counts", gyro[1], GYRO),
          series("gyro_z", "counts", gyro[2], GYRO), series("accel_x", "counts", acc[0]),
          series("accel_y", "counts", acc[1]), series("accel_z", "counts", acc[2]),
          series("accel_norm", "counts", norm, ACCEL_NORM), series("rate", "Hz", [rng.gauss(100, 0.5) for _ in range(6)]),
          value("gaps", None, float(gaps), {"max": 0.0}), value("values", None, float(n)),
          series("report_interval", "s", [rng.gauss(0.1, 0.002) for _ in range(n - 1)])]
    lines = [{"status": 0, "text": f"Gyro ({int(gyro[0][i])},{int(gyro[1][i])},{int(gyro[2][i])}),Accel "
                                   f"({int(acc[0][i])},{int(acc[1][i])},{int(acc[2][i])}),timestamp : {1700000000000000000 + i * 100000000}"}
             for i in range(0, n, 6)]
    tests.append(test("imu", "imustreamcheck", ms, lines, f"stopped after {n} values"))
    mag = [[rng.gauss(c, 6) for _ in range(n)] for c in (150, -20, 300)]
    fn = [math.sqrt(mag[0][i] ** 2 + mag[1][i] ** 2 + mag[2][i] ** 2) for i in range(n)]
    tests.append(test("magnetometer", "magstreamcheck",
                      [series("mag_x", "counts", mag[0]), series("mag_y", "counts", mag[1]), series("mag_z", "counts", mag[2]),
                       series("field_norm", "counts", fn), value("values", None, float(n)),
                       series("report_interval", "s", [rng.gauss(0.1, 0.002) for _ in range(n - 1)])],
                      [{"status": 0, "text": f"({int(mag[0][i])},{int(mag[1][i])},{int(mag[2][i])})"} for i in range(0, n, 6)],
                      f"stopped after {n} values"))
    for name, program in (("gyroscope", "spincheck"), ("accelerometer", "tiltcheck"), ("compass", "headingcheck")):
        xs = [[rng.gauss(0, 50) for _ in range(20)] for _ in range(3)]
        tests.append(test(name, program, [series("x", "counts", xs[0]), series("y", "counts", xs[1]), series("z", "counts", xs[2]),
                                          value("values", None, 20.0),
                                          series("report_interval", "s", [rng.gauss(1, 0.01) for _ in range(19)])],
                          [{"status": 0, "text": f"({int(xs[0][i])},{int(xs[1][i])},{int(xs[2][i])})"} for i in range(0, 20, 4)],
                          "stopped after 20 values"))
    for name, program, centre in (("proximity", "nearcheck", 90), ("light", "lumcheck", 450)):
        xs = [rng.gauss(centre, 10) for _ in range(20)]
        tests.append(test(name, program, [series("value", "counts", xs), value("values", None, 20.0),
                                          series("report_interval", "s", [rng.gauss(1, 0.01) for _ in range(19)])],
                          [{"status": 0, "text": f"({int(x)})"} for x in xs[::4]], "stopped after 20 values"))
    level = float(round(rng.gauss(board["level"], 3)))
    tests.append(test("modem", "modemcheck", [value("signal_level", "dBm", level, {"min": -95.0, "max": -51.0})],
                      [{"status": 0, "text": f"single level={int(level)} dB"}, {"status": 0, "text": "test done"}], "test done",
                      start=2.0, duration=36.0))
    disk_fails = rng.random() < board["disk_fail"]
    tests.append(test("storage", "fillverify", [value("throughput", "MiB/s", max(0.1, rng.gauss(board["disk"], 2.5)), {"min": 2.0})],
                      [], "exit status 1" if disk_fails else "exit status 0", "fail" if disk_fails else "pass",
                      start=38.0, duration=20.0))
    tests.append(test("flash", "flashpoke", [value("result", None, 0.0)], [], "exit status 0", start=58.0, duration=0.5))
    if rng.random() < 0.002:  # the fixture lost the board: an error run
        t = tests[7]
        t["outcome"], t["reason"], t["measurements"] = "error", "killed by SIGKILL", [value("signal_level", "dBm", None) | {"limit": {"min": -95.0, "max": -51.0}, "passed": False}]
        t["measurements"][0].pop("value")
    return fail_breaches(tests)


def report(serial, station, t0, tests, received, lost):
    """A run's report: `t0` is when it started by the board's own clock;
    `received`, when it reached the station (None: the report has no
    "received"); a `lost` run ends where its events stopped."""
    outcome = "error" if lost or any(t["outcome"] == "error" for t in tests) else \
        "fail" if any(t["outcome"] == "fail" for t in tests) else "pass"
    iso = lambda t: t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"
    items = []
    for i, t in enumerate(tests):
        items.append({"name": t["name"], "id": 20 if t["name"] == "modem" else i + 1, "program": t["program"],
                      "background": t["program"].endswith("check") and t["program"] != "modemcheck",
                      "pass_rule": "values" if t["program"].endswith("check") and t["program"] != "modemcheck" else "status",
                      "passed": t["outcome"] == "pass", "outcome": t["outcome"], "reason": t["reason"],
                      "values": sum(1 for x in t["lines"] if x["status"] == 0),
                      "started": iso(t0 + timedelta(seconds=t["start"])), "duration_seconds": t["duration"],
                      "program_end": {"exit_status": 0, "seconds": t["duration"], "timed_out": False, "stopped": False},
                      "measurements": t["measurements"], "console": [], "lines": t["lines"]})
    passed = sum(1 for t in tests if t["outcome"] == "pass")
    r = {"schema_version": 3, "run_id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
         "tool": {"name": "quillbench", "version": "0.1.0"}, "started": iso(t0), "host": station,
         "board": {"model": "Quill board rev B", "serial": serial, "serial_from": "option" if serial else None,
                   "station": station, "operator": rng.choice(["ana", "bo", "chen", "dita"])},
         "plan": "/usr/share/quillbench/examples/board.toml", "plan_sha256": "5" * 64,
         "elapsed_seconds": 60.0 + rng.random() * 5, "ended": "complete", "outcome": outcome, "tests": items,
         "passed": passed, "failed": len(tests) - passed, "errors": sum(1 for t in tests if t["outcome"] == "error")}
    if lost:
        r["reason"] = "the board's events stopped: Connection to 10.0.0.7 closed by remote host. (exit status 255)"
    if received is not None:
        r["received"] = {"at": iso(received), "station": station, "slot": rng.choice("ABCD")}
    return r


clock = datetime(2026, 11, 2, 6, 0, tzinfo=timezone.utc)
written = 0
boards = 0
retests = []  # boards waiting for their retest: (due, board)
while written < count:
    if retests and (retests[0][0] <= written or rng.random() < 0.3):
        _, board = retests.pop(0)
    else:
        boards += 1
        board = {"serial": f"QB{boards:07d}" if rng.random() > 0.003 else None,
                 "gyro_bias": [rng.gauss(0, 60) if rng.random() > 0.012 else rng.gauss(0, 400) for _ in range(3)],
                 "g": rng.gauss(16384, 250), "level": rng.gauss(-72, 6) if rng.random() > 0.01 else -99.0,
                 "disk": rng.gauss(22, 4), "disk_fail": 0.01, "runs": 0, "rtc": rng.random() > 0.01}
    clock += timedelta(seconds=rng.uniform(20, 90))
    tests = board_run(board, board["runs"] > 0, clock)
    board["runs"] += 1
    station = f"line-{1 + board['runs'] % 3}"
    lost = rng.random() < 0.002
    if lost:  # the station lost the board halfway: the tests that ended before
        tests = tests[:rng.randrange(len(tests))]
    board_t0 = clock if board["rtc"] else datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(seconds=rng.uniform(5, 40))
    received = clock + timedelta(seconds=rng.uniform(60, 70)) if station == "line-1" or not board["rtc"] or lost else None
    r = report(board["serial"], station, board_t0, tests, received, lost)
    with open(os.path.join(out, f"run-{written:05d}.json"), "w") as f:
        json.dump(r, f, indent=1)
    written += 1
    # A failed board goes back on the fixture, most of them soon.
    if r["outcome"] != "pass" and board["serial"] and board["runs"] < 3:
        board["disk_fail"] = 0.002
        board["level"] = board["level"] + 4 if board["level"] < -90 else board["level"]
        retests.append((written + rng.randint(1, 40), board))
print(f"{written} reports of {boards} boards in {out}")
