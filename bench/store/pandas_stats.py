#!/usr/bin/python3
"""The anchor: what a user of other tools writes by hand. Reads a
quillbench store's rows with pandas (the runs, their failing tests and
each run's value of each limit, as stored; none of the store's sums) and
computes, as `quillbench stats` defines them, the boards, yields, the
Pareto of first-run failures, the capability of every limit, the
stations' offsets and, with --control, the control charts and their
alarms; prints them as JSON in the layout of `stats --json`.

A run counts at the time the store placed it at (its `received`). The
boards shown are those with a run with a serial at SINCE or later (all of
them without SINCE); each stands for its first run of all, whose values
the capability and the charts take, and for its last run from SINCE on.
An error run is a run that did not pass. A chart's center and limits come
from the first 100 points of the whole store.

    pandas_stats.py STORE [--since TIME] [--control]
    STORE: an SQLite file, or postgresql:///DB?host=DIR&user=USER
"""
import argparse
import io
import json
import math
import sqlite3

import numpy as np
import pandas as pd

D2 = 2 / math.sqrt(math.acos(-1))  # the mean moving range of a normal process, in sigmas
BASELINE = 100

ap = argparse.ArgumentParser()
ap.add_argument("store")
ap.add_argument("--since")
ap.add_argument("--control", action="store_true")
args = ap.parse_args()

if args.store.startswith("postgres"):
    import psycopg2

    db = psycopg2.connect(args.store.replace("postgresql:///", "dbname=").replace("?", " ").replace("&", " "))

    def frame(sql):
        # COPY is how pandas users load a large PostgreSQL table fast.
        buf = io.StringIO()
        db.cursor().copy_expert(f"COPY ({sql}) TO STDOUT WITH CSV HEADER", buf)
        buf.seek(0)
        return pd.read_csv(buf, keep_default_na=False, na_values=[""])
else:
    db = sqlite3.connect(args.store)

    def frame(sql):
        return pd.read_sql_query(sql, db)

runs = frame("SELECT pk, run_id, serial, station, received, started, outcome, marginal FROM runs")
for c in ("serial", "station", "run_id", "received", "started"):
    runs[c] = runs[c].astype(object).where(runs[c].notna(), None)
taken = runs[runs.received >= args.since] if args.since else runs
out = {"runs": int(taken.serial.notna().sum()), "runs_without_serial": int(taken.serial.isna().sum()),
       "error_runs": int((taken.outcome == "error").sum())}

# Each board's runs in the order they count at: byte by byte, as the store compares.
with_serial = runs[runs.serial.notna()].sort_values(["received", "started", "run_id"], kind="stable")
shown = set(taken.serial.dropna())
first = with_serial.groupby("serial", sort=False).head(1)
first = first[first.serial.isin(shown)]
last = with_serial[with_serial.pk.isin(taken.pk)].groupby("serial", sort=False).tail(1)
boards = len(first)
fp = int((first.outcome == "pass").sum())
lp = int((last.outcome == "pass").sum())
both = first.merge(last, on="serial", suffixes=("_first", "_last"))
retested = int((both.pk_first != both.pk_last).sum())
out.update({"boards": boards, "first_pass_boards": fp, "final_pass_boards": lp, "retested_boards": retested,
            "marginal_boards": int(last.marginal.fillna(0).astype(int).sum()),
            "first_pass_yield": fp / boards if boards else None, "final_yield": lp / boards if boards else None,
            "retest_rate": retested / boards if boards else None})

# The Pareto of the first runs' failing tests.
tests = frame("SELECT run, name, failure FROM tests WHERE outcome <> 'pass'")
failed = tests[tests.run.isin(first.pk[first.outcome != "pass"])].fillna({"failure": ""})
counts = failed.groupby(["name", "failure"]).size().reset_index(name="count")
counts = counts.sort_values(["name", "failure"]).sort_values("count", ascending=False, kind="stable")
total = counts["count"].sum()
out["pareto"] = [{"test": r.name, "reason": r.failure, "count": int(r.count), "percent": 100 * r.count / total,
                  "cumulative_percent": 100 * c / total}
                 for r, c in zip(counts.itertuples(index=False), counts["count"].cumsum())]

# Each board's first-run value of each limit, in the order of the first runs.
limits = frame("SELECT id, test, measurement, statistic, unit, lsl, usl, test_at, measurement_at, bound_at FROM limits")
limits = limits.sort_values(["test_at", "measurement_at", "bound_at", "id"])
values = frame("SELECT run, limit_id, value FROM run_values")
order = first[["pk", "serial", "station", "run_id", "received"]].reset_index(drop=True)
order["place"] = np.arange(len(order))
values = values.merge(order, left_on="run", right_on="pk").sort_values(["limit_id", "place"])


def t_quantile(p, df):
    # Cornish-Fisher's series about the normal quantile: far within the
    # comparison's tolerance for the degrees of freedom of a line.
    z = {0.975: 1.959963984540054}[p]
    return z + (z ** 3 + z) / (4 * df) + (5 * z ** 5 + 16 * z ** 3 + 3 * z) / (96 * df ** 2) + \
        (3 * z ** 7 + 19 * z ** 5 + 17 * z ** 3 - 15 * z) / (384 * df ** 3)


capability, stations, control = [], [], []
by_limit = dict(tuple(values.groupby("limit_id", sort=False)))
for lim in limits.itertuples(index=False):
    g = by_limit.get(lim.id)
    if g is None or len(g) == 0:
        continue
    v = g.value.to_numpy()
    lsl = None if pd.isna(lim.lsl) else float(lim.lsl)
    usl = None if pd.isna(lim.usl) else float(lim.usl)
    n, mean = len(v), float(v.mean())
    sd = float(v.std(ddof=1)) if n > 1 and v.min() != v.max() else 0.0
    cap = {"test": lim.test, "measurement": lim.measurement, "statistic": lim.statistic, "n": n, "mean": mean,
           "stddev": sd if n > 1 else None, "min": float(v.min()), "max": float(v.max()),
           "cp": None, "cpk": None}
    outside = np.zeros(n, bool)
    if lsl is not None:
        outside |= v < lsl
    if usl is not None:
        outside |= v > usl
    cap["out_of_limits"] = int(outside.sum())
    if n > 1 and sd > 0:
        if lsl is not None and usl is not None:
            cap["cp"] = (usl - lsl) / (6 * sd)
        cap["cpk"] = min(x for x in ((usl - mean) if usl is not None else None, (mean - lsl) if lsl is not None else None)
                         if x is not None) / (3 * sd)
    capability.append(cap)

    per = g.groupby("station")
    if len(per) >= 2:
        rows = []
        for station, h in per:
            o = {"station": station, "n": len(h), "mean": float(h.value.mean()), "ci_low": None, "ci_high": None,
                 "flagged": False}
            o["offset"] = o["mean"] - mean
            other = g.value[g.station != station]
            if len(h) >= 2 and len(other) >= 2:
                a, b = h.value.var(ddof=1) / len(h), other.var(ddof=1) / len(other)
                if a + b > 0:
                    df = (a + b) ** 2 / (a * a / (len(h) - 1) + b * b / (len(other) - 1))
                    half = t_quantile(0.975, df) * len(other) / n * math.sqrt(a + b)
                    o["ci_low"], o["ci_high"] = o["offset"] - half, o["offset"] + half
                    o["flagged"] = bool(o["ci_low"] > 0 or o["ci_high"] < 0)
            rows.append(o)
        stations.append({"test": lim.test, "measurement": lim.measurement, "statistic": lim.statistic, "n": n, "mean": mean,
                         "stations": rows})

    if not args.control:
        continue
    chart = {"test": lim.test, "measurement": lim.measurement, "statistic": lim.statistic, "n": n, "center": None,
             "ucl": None, "lcl": None, "mr_mean": None, "alarms": []}
    control.append(chart)
    base = v[:BASELINE]
    if len(base) < 2:
        continue
    # Summed one after another, as a chart's baseline comes.
    center = float(np.cumsum(base)[-1]) / len(base)
    mr = float(np.cumsum(np.abs(np.diff(base)))[-1]) / (len(base) - 1)
    chart["mr_mean"] = mr
    if not mr > 0:
        continue
    sigma = mr / D2
    chart.update({"center": center, "ucl": center + 3 * sigma, "lcl": center - 3 * sigma})
    z = (v - center) / sigma
    s = pd.Series(z)

    def run_of(flags, k):  # the last k points all hold
        return pd.Series(flags.astype(float)).rolling(k).sum().to_numpy() == k

    def count_of(flags, k):  # of the last k points (fewer at the start)
        return pd.Series(flags.astype(float)).rolling(k, min_periods=1).sum().to_numpy()

    up = np.r_[False, v[1:] > v[:-1]]
    down = np.r_[False, v[1:] < v[:-1]]
    turn = np.r_[False, False, (v[2:] - v[1:-1]) * (v[1:-1] - v[:-2]) < 0]
    idx = np.arange(n)
    above2, below2 = count_of(z > 2, 3) >= 2, count_of(z < -2, 3) >= 2
    above1, below1 = count_of(z > 1, 5) >= 4, count_of(z < -1, 5) >= 4
    beyond = run_of(np.abs(z) > 1, 8)
    rules = {
        1: (np.abs(z) > 3, np.where(z > 0, "above", "below")),
        2: (run_of(z > 0, 9) | run_of(z < 0, 9), np.where(run_of(z > 0, 9), "above", "below")),
        3: ((run_of(up, 5) | run_of(down, 5)) & (idx >= 5), np.where(run_of(up, 5), "rising", "falling")),
        4: (run_of(turn, 12) & (idx >= 13), np.full(n, "")),
        5: ((above2 | below2) & (idx >= 2), np.where(above2, "above", "below")),
        6: ((above1 | below1) & (idx >= 4), np.where(above1, "above", "below")),
        7: (run_of(np.abs(z) < 1, 15), np.full(n, "")),
        8: (beyond & (count_of(z > 1, 8) > 0) & (count_of(z < -1, 8) > 0), np.full(n, "")),
    }
    alarms = []
    for rule, (holds, side) in rules.items():
        # Where a rule begins to hold; rule 1 at every point it holds.
        fires = holds if rule == 1 else holds & ~np.r_[False, holds[:-1]]
        for i in np.flatnonzero(fires):
            alarms.append((int(i), rule, side[i]))
    alarms.sort()
    chart["alarms"] = [{"rule": rule, "side": side, "index": i, "serial": g.serial.iat[i], "run_id": g.run_id.iat[i],
                        "station": g.station.iat[i], "value": float(v[i])} for i, rule, side in alarms]

out.update({"capability": capability, "stations": stations})
if args.control:
    out["control"] = control
print(json.dumps(out))
