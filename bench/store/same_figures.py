#!/usr/bin/python3
"""Whether `quillbench stats --json` and the pandas anchor give the same
figures: counts, Pareto and alarms exactly, means, spreads, Cpk, offsets,
intervals and control limits to 1e-9 of their size. Prints a line of what
it compared, each difference on standard error, and exits 1 on any.

    same_figures.py KIND STATS.json PANDAS.json
"""
import json
import math
import sys

kind, mine, theirs = sys.argv[1], json.load(open(sys.argv[2])), json.load(open(sys.argv[3]))
bad = []


def close(a, b):
    if a is None or b is None:
        return a is None and b is None
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


def same(where, a, b, exact, near):
    for k in exact:
        if a.get(k) != b.get(k):
            bad.append(f"{where} {k}: {a.get(k)!r} against {b.get(k)!r}")
    for k in near:
        if not close(a.get(k), b.get(k)):
            bad.append(f"{where} {k}: {a.get(k)!r} against {b.get(k)!r}")


def key(x):
    return (x["test"], x["measurement"], x["statistic"])


same("", mine, theirs, ["runs", "runs_without_serial", "error_runs", "boards", "first_pass_boards", "final_pass_boards",
                        "retested_boards", "marginal_boards"], ["first_pass_yield", "final_yield", "retest_rate"])
if [(p["test"], p["reason"], p["count"]) for p in mine["pareto"]] != \
        [(p["test"], p["reason"], p["count"]) for p in theirs["pareto"]]:
    bad.append("the Pareto differs")
for section, exact, near in (("capability", ["n", "out_of_limits"], ["mean", "stddev", "min", "max", "cp", "cpk"]),
                             ("stations", ["n"], ["mean"]),
                             ("control", ["n"], ["center", "ucl", "lcl", "mr_mean"])):
    if section not in theirs:
        continue
    a, b = [{key(x): x for x in s[section]} for s in (mine, theirs)]
    if list(a) != list(b):
        bad.append(f"{section}: limits {list(a)} against {list(b)}")
        continue
    for k in a:
        spread = (a[k].get("stddev") or a[k].get("mr_mean") or 0) + abs(a[k].get("mean") or a[k].get("center") or 0)
        same(f"{section} {' '.join(k)}", a[k], b[k], exact, near, lambda _: spread)
        if section == "stations":
            for x, y in zip(a[k]["stations"], b[k]["stations"]):
                same(f"station {x['station']} {' '.join(k)}", x, y, ["station", "n", "flagged"], ["offset", "ci_low", "ci_high"],
                     lambda _: spread)
            if len(a[k]["stations"]) != len(b[k]["stations"]):
                bad.append(f"stations of {' '.join(k)} differ")
        if section == "control":
            fields = ("rule", "index", "serial", "run_id", "station")
            if [tuple(x[f] for f in fields) for x in a[k]["alarms"]] != [tuple(x[f] for f in fields) for x in b[k]["alarms"]]:
                bad.append(f"alarms of {' '.join(k)}: {len(a[k]['alarms'])} against {len(b[k]['alarms'])}")

for line in bad[:20]:
    print(f"{kind}: {line}", file=sys.stderr)
flagged = sum(o["flagged"] for s in mine["stations"] for o in s["stations"])
print(f"{kind}: boards {mine['boards']}, first-pass yield {mine['first_pass_yield']:.4f}, final yield "
      f"{mine['final_yield']:.4f}, retest rate {mine['retest_rate']:.4f}, error runs {mine['error_runs']}, "
      f"{len(mine['capability'])} limits, {flagged} station offsets flagged"
      + (f", {sum(len(c['alarms']) for c in mine['control'])} alarms" if "control" in theirs else "")
      + (": DIFFER" if bad else ": same"), file=sys.stderr)
sys.exit(1 if bad else 0)
