#!/usr/bin/python3
"""Reads the results of the LAVA job of scripts/lava-test.sh back through
LAVA's REST API, prints the cases that the quillbench definition recorded
and checks them:
  - the job is complete;
  - every test of the plan is a case ID-NAME, failed if named by --fail,
    passed otherwise, and quillbench-run failed exactly when one test did;
  - as many cases, cases with a measurement and cases with units as
    `quillbench report --lava --dry-run` gave on the guest (the counts that
    the job's report-count definition recorded), so LAVA lost none;
  - the measurement cases belong to tests of the plan.

    lava-results.py URL TOKEN JOB PLAN [--fail NAME]... [--json FILE]
"""
import argparse
import json
import re
import sys
import tomllib
import urllib.request


def fetch(base, token, path):
    """A REST resource; a paginated list whole."""
    items, url = [], base + path
    while url:
        request = urllib.request.Request(url, headers={"Authorization": f"Token {token}"})
        with urllib.request.urlopen(request, timeout=30) as response:
            data = json.load(response)
        if "results" not in data:
            return data
        items += data["results"]
        url = data["next"]
    return items


def case_name(text):
    """quillbench's LAVA case name (reports/lava.cpp)."""
    return re.sub(r"[^A-Za-z0-9._-]", "_", text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("token")
    parser.add_argument("job")
    parser.add_argument("plan")
    parser.add_argument("--fail", action="append", default=[], help="a test of the plan that must fail")
    parser.add_argument("--json", help="write the job's test cases there")
    args = parser.parse_args()

    job = fetch(args.url, args.token, f"/api/v0.2/jobs/{args.job}/")
    suites = {s["id"]: s["name"] for s in fetch(args.url, args.token, f"/api/v0.2/jobs/{args.job}/suites/")}
    cases = fetch(args.url, args.token, f"/api/v0.2/jobs/{args.job}/tests/?limit=500")
    for case in cases:
        case["suite"] = suites.get(case["suite"], case["suite"])
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"job": job, "cases": cases}, f, indent=1)

    def suite(name):
        return {c["name"]: c for c in cases if re.fullmatch(rf"\d+_{name}", str(c["suite"]))}

    ours, counts = suite("quillbench"), suite("report-count")
    print(f"{'case':40} {'result':6} {'measurement':>14} units")
    for name, c in ours.items():
        print(f"{name:40} {c['result']:6} {c['measurement'] or '':>14} {c['unit'] or ''}")

    errors = []
    if job.get("health") != "Complete":
        errors.append(f"job {args.job} ended {job.get('state')}, {job.get('health')}")
    with open(args.plan, "rb") as f:
        tests = tomllib.load(f)["test"]
    names = set()
    for i, test in enumerate(tests, 1):
        name = case_name(f"{test.get('id', i)}-{test['name']}")
        names.add(name)
        want = "fail" if test["name"] in args.fail else "pass"
        got = ours.get(name, {}).get("result", "missing")
        if got != want:
            errors.append(f"{name}: {got}, expected {want}")
    run = ours.get("quillbench-run", {}).get("result", "missing")
    if run != ("fail" if args.fail else "pass"):
        errors.append(f"quillbench-run: {run}")
    for name in ours:
        if "." in name and name.split(".", 1)[0] not in names:
            errors.append(f"{name}: a measurement of no test in the plan")

    def count(name):
        value = counts.get(name, {}).get("measurement")
        return None if value is None else int(float(value))

    for what, have in (("calls", len(ours)),
                       ("calls-measured", sum(c["measurement"] is not None for c in ours.values())),
                       ("calls-with-units", sum(bool(c["unit"]) for c in ours.values()))):
        if count(what) != have:
            errors.append(f"{what}: LAVA holds {have}, quillbench made {count(what)}")

    for error in errors:
        print(f"lava-results: {error}", file=sys.stderr)
    if not errors:
        print(f"lava-results: job {args.job}: {len(ours)} cases as quillbench recorded them")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
