#!/usr/bin/python3
"""The station bench: eight simulated boards (`quillbench demo`, each in its
namespace) and one probe slot, all started at once on the station's page in
headless chromium.

- CPU: the station process's own user and system time (all its threads,
  not its children) over the wall time from the start to the last verdict,
  as a share of one core.
- Latency: the probe slot's command writes a test_start event every 100 ms
  whose test name is the wall-clock time it was written; a MutationObserver
  on the probe's card notes when that name appears on the page. Latency is
  the difference (one clock: same machine).

Usage: station_bench.py QUILLBENCH [SECONDS]
Prints "row: FIGURE | ANCHOR | RATIO | AIM" lines for bench/run-all.sh.
"""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SLOTS = 8
CPU_BUDGET = 5.0      # percent of one core
LATENCY_BUDGET = 200  # milliseconds

PROBE = r'''
import json, sys, time
count = int(sys.argv[1])
def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()
emit({"event": "run_start", "at": 0, "version": 1, "board": {"serial": "PROBE"},
      "tests": [{"index": i} for i in range(count)]})
start = time.monotonic()
for i in range(count):
    emit({"event": "test_start", "at": time.monotonic() - start, "index": i, "id": i + 1,
          "name": "probe %.3f" % (time.time() * 1000)})
    time.sleep(0.05)
    emit({"event": "test_end", "at": time.monotonic() - start, "index": i, "id": i + 1, "name": "probe",
          "passed": True, "outcome": "pass", "reason": "", "measurements": []})
    time.sleep(0.05)
emit({"event": "run_end", "at": time.monotonic() - start, "ended": "complete", "outcome": "pass",
      "passed": count, "failed": 0, "errors": 0, "strays": 0, "report": {}})
'''


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; fields[0] is field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    quillbench = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        print("row: station: not measured, no python3-selenium | - | - | -")
        return
    if not all(os.access(p, os.X_OK) for p in ("/usr/bin/chromium", "/usr/bin/chromedriver")):
        print("row: station: not measured, no chromium or chromium-driver | - | - | -")
        return

    work = tempfile.mkdtemp(prefix="qb-station-bench-")
    probe = os.path.join(work, "probe.py")
    with open(probe, "w") as f:
        f.write(PROBE)
    slots = ""
    for i in range(SLOTS):
        slots += ('[[slot]]\nname = "S%d"\ncommand = ["%s", "demo", "--events", "-", "--plain", "--duration", "%g",'
                  ' "--serial", "QBSIM-%04d"]\n\n' % (i + 1, quillbench, seconds, i + 1))
    slots += '[[slot]]\nname = "probe"\ncommand = ["/usr/bin/python3", "%s", "%d"]\n' % (probe, int(seconds * 10))
    station_file = os.path.join(work, "station.toml")
    with open(station_file, "w") as f:
        f.write('name = "bench"\nplan = "demo"\ntimeout = %g\n\n%s' % (seconds + 120, slots))

    station = subprocess.Popen([quillbench, "station", station_file, "--listen", "127.0.0.1:0"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    url = None
    for line in station.stdout:
        found = re.search(r"station page at (http://\S+)", line)
        if found:
            url = found.group(1)
            break
    threading.Thread(target=lambda: [None for _ in station.stdout], daemon=True).start()
    if url is None:
        raise SystemExit("the station did not come up")

    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run", "--window-size=1500,1100",
                 "--user-data-dir=" + os.path.join(work, "chromium")):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(url)
        deadline = time.monotonic() + 20
        while not driver.execute_script("return document.querySelectorAll('section.card').length === %d" % (SLOTS + 1)):
            if time.monotonic() > deadline:
                raise SystemExit("the page shows no cards")
            time.sleep(0.05)
        driver.execute_script("""
            window.arrivals = [];
            const current = document.querySelector('section.card[data-slot="probe"] .current');
            new MutationObserver(() => {
              const m = /probe ([0-9.]+)/.exec(current.textContent);
              if (m) window.arrivals.push(Date.now() - parseFloat(m[1]));
            }).observe(current, {childList: true, characterData: true, subtree: true});""")
        cpu_before = cpu_seconds(station.pid)
        started = time.monotonic()
        driver.find_element("id", "start-all").click()
        deadline = started + seconds + 150
        while not driver.execute_script(
                "return [...document.querySelectorAll('section.card')].every(c => c.dataset.busy === 'false'"
                " && c.dataset.state !== 'idle' && c.dataset.state !== 'running')"):
            if time.monotonic() > deadline:
                raise SystemExit("the slots did not finish")
            time.sleep(0.1)
        wall = time.monotonic() - started
        cpu = cpu_seconds(station.pid) - cpu_before
        states = driver.execute_script(
            "return Object.fromEntries([...document.querySelectorAll('section.card')].map(c => [c.dataset.slot, c.dataset.state]))")
        arrivals = sorted(driver.execute_script("return window.arrivals"))
    finally:
        driver.quit()
        os.killpg(station.pid, signal.SIGTERM)
        station.wait(20)
        shutil.rmtree(work, ignore_errors=True)

    share = 100 * cpu / wall
    print("slots: %s" % json.dumps(states))
    print("station CPU: %.2f s over %.1f s of %d boards and a probe: %.2f %% of a core" % (cpu, wall, SLOTS, share))
    if not arrivals:
        raise SystemExit("the probe's events never reached the page")
    p95 = arrivals[min(len(arrivals) - 1, int(len(arrivals) * 0.95))]
    print("event to page: %d events, median %.1f ms, p95 %.1f ms, max %.1f ms" %
          (len(arrivals), statistics.median(arrivals), p95, arrivals[-1]))
    print("row: station CPU, %d simulated slots: %.2f %% of a core | budget %g %% of a core | %.2f | < 1"
          % (SLOTS, share, CPU_BUDGET, share / CPU_BUDGET))
    print("row: event to page in the browser, p95 of %d: %.1f ms (median %.1f) | budget %d ms | %.2f | < 1"
          % (len(arrivals), p95, statistics.median(arrivals), LATENCY_BUDGET, p95 / LATENCY_BUDGET))


if __name__ == "__main__":
    main()
