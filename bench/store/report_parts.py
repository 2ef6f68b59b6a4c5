"""What the store benches' generators share: the board plan's limits, a
measured value with its limit and verdict, the reasons a test's
measurements give for failing it, as the front end words them, and a test.
"""

GYRO = {"mean": {"min": -300.0, "max": 300.0}, "stddev": {"max": 100.0}}
ACCEL_NORM = {"mean": {"min": 14700.0, "max": 18000.0}, "stddev": {"max": 500.0}}


def within(m, limit):
    return all(("min" not in b or m[k] >= b["min"]) and ("max" not in b or m[k] <= b["max"]) for k, b in limit.items())


def value(name, unit, v, limit=None):
    m = {"name": name, "value": v}
    if unit:
        m["unit"] = unit
    if limit is not None:
        m["limit"] = limit
        m["passed"] = ("min" not in limit or v >= limit["min"]) and ("max" not in limit or v <= limit["max"])
    return m


def breaches(ms):
    out = []
    for m in ms:
        for k, b in (m.get("limit") or {}).items():
            if isinstance(b, dict):
                what, v = m["name"] + " " + k, m[k]
                lo, hi = b.get("min"), b.get("max")
            else:
                continue
            unit = " " + m["unit"] if m.get("unit") else ""
            if lo is not None and v < lo:
                out.append(f"{what} {v:g}{unit} below min {lo:g}{unit}")
            if hi is not None and v > hi:
                out.append(f"{what} {v:g}{unit} above max {hi:g}{unit}")
        lim = m.get("limit") or {}
        unit = " " + m["unit"] if m.get("unit") else ""
        if "min" in lim and not isinstance(lim["min"], dict) and m["value"] < lim["min"]:
            out.append(f"{m['name']} {m['value']:g}{unit} below min {lim['min']:g}{unit}")
        if "max" in lim and not isinstance(lim["max"], dict) and m["value"] > lim["max"]:
            out.append(f"{m['name']} {m['value']:g}{unit} above max {lim['max']:g}{unit}")
    return out


def fail_breaches(tests):
    """A passing test whose values break their limits fails, naming them."""
    for t in tests:
        if t["outcome"] == "pass":
            b = breaches(t["measurements"])
            if b:
                t["outcome"], t["reason"] = "fail", "; ".join(b)
    return tests


def test(name, program, ms, lines, reason, outcome="pass", start=0.0, duration=60.0):
    return {"name": name, "program": program, "measurements": ms, "lines": lines, "reason": reason,
            "outcome": outcome, "start": start, "duration": duration}
