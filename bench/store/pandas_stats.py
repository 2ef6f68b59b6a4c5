#!/usr/bin/python3
"""The anchor: what a user of other tools writes by hand. Reads the JSON
reports with pandas and computes, as `quillbench stats` defines them, the
boards, the first-pass and final yields and the Cpk of every limit; prints
them as JSON.

A run counts at the station's "received" time when its report has one,
else at the board's start. The boards shown are those with a run with a
serial at SINCE or later (all of them without SINCE); each stands for its
first run of all, whose values the capability takes, and for its last run
from SINCE on. An error run is a run that did not pass.

    pandas_stats.py REPORT_DIR [SINCE]    (SINCE: 2026-11-05T00:00:00.000Z)
"""
import glob
import json
import sys
from datetime import datetime, timedelta, timezone

import pandas as pd

# QB_FIRST_RELEASE_DATE in CMakeLists.txt, and the store's allowance for a
# board clock ahead of the importing host.
FIRST_RELEASE = "2026-11-01T00:00:00.000Z"
LATEST = (datetime.now(timezone.utc) + timedelta(minutes=15)).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"

since = sys.argv[2] if len(sys.argv) > 2 else None
runs, values = [], []
for path in glob.glob(sys.argv[1] + "/*.json"):
    with open(path) as f:
        r = json.load(f)
    if "received" in r:
        at = r["received"]["at"]
    elif FIRST_RELEASE <= r["started"] <= LATEST:
        at = r["started"]
    else:
        # The store places it at the time of its import, which no file says.
        sys.exit(f"{path}: a board clock that cannot be trusted and no \"received\"")
    runs.append({"run_id": r["run_id"], "serial": r["board"]["serial"] or None, "at": at, "started": r["started"],
                 "outcome": r["outcome"]})
    for t in r["tests"]:
        for m in t["measurements"]:
            for stat, bound in (m.get("limit") or {}).items():
                if isinstance(bound, dict):
                    values.append({"run_id": r["run_id"], "test": t["name"], "measurement": m["name"], "statistic": stat,
                                   "lsl": bound.get("min"), "usl": bound.get("max"), "v": m.get(stat)})
            limit = m.get("limit") or {}
            lsl, usl = limit.get("min"), limit.get("max")
            if not isinstance(lsl, dict) and not isinstance(usl, dict) and (lsl is not None or usl is not None):
                values.append({"run_id": r["run_id"], "test": t["name"], "measurement": m["name"], "statistic": "value",
                               "lsl": lsl, "usl": usl, "v": m.get("value")})

runs = pd.DataFrame(runs)
with_serial = runs[runs.serial.notna()].sort_values(["at", "started", "run_id"])
taken = with_serial[with_serial["at"] >= since] if since else with_serial
first = with_serial.groupby("serial", sort=False).head(1)
first = first[first.serial.isin(taken.serial)]
last = taken.groupby("serial", sort=False).tail(1)
fpy = (first.outcome == "pass").mean() if len(first) else None
final = (last.outcome == "pass").mean() if len(last) else None

v = pd.DataFrame(values).dropna(subset=["v"])
v = v[v.run_id.isin(first.run_id)]
cpk = []
for (test, meas, stat), g in v.groupby(["test", "measurement", "statistic"]):
    mu, sd = g.v.mean(), g.v.std(ddof=1)
    lsl, usl = g.lsl.iloc[0], g.usl.iloc[0]
    sides = [x for x in ((usl - mu) if pd.notna(usl) else None, (mu - lsl) if pd.notna(lsl) else None) if x is not None]
    cpk.append({"test": test, "measurement": meas, "statistic": stat, "n": len(g),
                "cpk": min(sides) / (3 * sd) if len(g) > 1 and sd > 0 else None})
print(json.dumps({"boards": int(first.serial.nunique()), "first_pass_yield": fpy, "final_yield": final, "capability": cpk}))
