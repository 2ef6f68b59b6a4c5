#!/usr/bin/python3
"""The anchor: what a user of other tools writes by hand. Reads the JSON
reports with pandas and computes the first-pass yield and the Cpk of every
limit from each board's first run, as `quillbench stats` defines them;
prints them as JSON.

    pandas_stats.py REPORT_DIR
"""
import glob
import json
import sys

import pandas as pd

runs, values = [], []
for path in glob.glob(sys.argv[1] + "/*.json"):
    with open(path) as f:
        r = json.load(f)
    runs.append({"run_id": r["run_id"], "serial": r["board"]["serial"], "started": r["started"], "outcome": r["outcome"]})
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
counted = runs[(runs.outcome != "error") & runs.serial.notna()].sort_values(["started", "run_id"])
first = counted.groupby("serial", sort=False).head(1)
fpy = (first.outcome == "pass").mean()

v = pd.DataFrame(values).dropna(subset=["v"])
v = v[v.run_id.isin(first.run_id)]
cpk = []
for (test, meas, stat), g in v.groupby(["test", "measurement", "statistic"]):
    mu, sd = g.v.mean(), g.v.std(ddof=1)
    lsl, usl = g.lsl.iloc[0], g.usl.iloc[0]
    sides = [x for x in ((usl - mu) if pd.notna(usl) else None, (mu - lsl) if pd.notna(lsl) else None) if x is not None]
    cpk.append({"test": test, "measurement": meas, "statistic": stat, "n": len(g),
                "cpk": min(sides) / (3 * sd) if len(g) > 1 and sd > 0 else None})
print(json.dumps({"boards": int(first.serial.nunique()), "first_pass_yield": fpy, "capability": cpk}))
