#!/usr/bin/python3
"""The MES bench: what publishing every run to the MES costs the station.

The simulated station of eight slots (`quillbench station --demo 8`) runs
ROUNDS rounds of its eight boards, started on its page (POST /start) as
soon as every slot of the round before is free, once without the MES and
once with --mes pointing at the bench's RabbitMQ node, taking turns
(without, with; with, without; ...) REPEATS times.

- CPU: the station process's own user and system time (all its threads,
  the MES worker's and its AMQP connection's among them; not its
  children, the boards' quillbench demos) from the first start to the
  moment the last round's boards are done and, with the MES, the outbox
  is empty; per run, and over the same wall time as a share of one core.
  What the MES adds is the median, over the pairs of turns that ran side
  by side, of the turn with it less the turn without it.
- Proof: after each turn with the MES the bench's queue must hold the
  three messages (WorkStarted, UnitsTested, WorkCompleted) of every run
  and nothing else, each with its own UniqueID, and the outbox must be
  empty; otherwise the bench fails instead of printing figures.

Usage: mes_bench.py QUILLBENCH BROKER_DIR QUEUE KEY
Environment: QB_BENCH_MES_ROUNDS (rounds of a turn, default 2),
QB_BENCH_ROUNDS (turns on each side, default 6), QB_BENCH_MES_DURATION (the
demo's --duration, default 8). Short turns, many of them: the load of a
shared machine moves within minutes, and the station's CPU with it.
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
import urllib.error
import urllib.request

SLOTS = 8
MS_BUDGET = 5.0     # station CPU per run the MES may add
SHARE_BUDGET = 1.0  # percent of one core it may add with SLOTS slots
POLL = 0.25         # seconds between two looks at the station's state


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; fields[0] is field 3. For the
    # whole process they add up every thread's time, ended threads too.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Station:
    def __init__(self, quillbench, work, mes):
        self.state_dir = os.path.join(work, "state")
        args = [quillbench, "station", "--demo", str(SLOTS), "--duration", os.environ.get("QB_BENCH_MES_DURATION", "8"),
                "--listen", "127.0.0.1:0", "--state", self.state_dir]
        if mes:
            args += ["--mes", mes[0], "--mes-address", mes[1]]
        self.log = []
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        start_new_session=True)
        self.url = None
        for line in self.process.stdout:
            self.log.append(line)
            found = re.search(r"station page at (http://\S+)", line)
            if found:
                self.url = found.group(1).rstrip("/")
                break
        threading.Thread(target=lambda: [self.log.append(line) for line in self.process.stdout], daemon=True).start()
        if self.url is None:
            self.fail("the station did not come up")

    def fail(self, why):
        self.stop()
        sys.stderr.write("".join(self.log[-40:]))
        raise SystemExit("mes bench: " + why)

    def state(self):
        with urllib.request.urlopen(self.url + "/state", timeout=30) as r:
            return json.load(r)

    def start(self, slot=None):
        request = urllib.request.Request(self.url + "/start" + ("/" + slot if slot else ""), data=b"{}", method="POST",
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as r:
                return set(json.load(r).get("started", []))
        except urllib.error.HTTPError as e:
            if e.code == 409:  # still busy: asked again in a moment
                return set()
            raise

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()

    def outbox_entries(self):
        outbox = os.path.join(self.state_dir, "spool", "mes")
        if not os.path.isdir(outbox):
            return []
        return [n for n in os.listdir(outbox) if n.endswith(".json") and not n.startswith(".")]


def turn(quillbench, rounds, mes):
    """One station of SLOTS slots through `rounds` rounds: (cpu seconds, wall seconds, runs)."""
    work = tempfile.mkdtemp(prefix="qb-mes-bench-")
    station = Station(quillbench, work, mes)
    try:
        deadline = time.monotonic() + 60
        while len(station.state()["slots"]) != SLOTS:
            if time.monotonic() > deadline:
                station.fail("the station shows no slots")
            time.sleep(POLL)
        per_round = float(os.environ.get("QB_BENCH_MES_DURATION", "8")) + 150
        cpu_before = cpu_seconds(station.process.pid)
        started = time.monotonic()
        for done in range(rounds):
            names = {s["name"] for s in station.state()["slots"]}
            begun = set()
            deadline = time.monotonic() + per_round
            while True:
                if begun != names:
                    begun |= station.start()
                state = station.state()
                slots = state["slots"]
                if begun == names and all(s["runs"] == done + 1 and not s["busy"] for s in slots):
                    break
                if time.monotonic() > deadline:
                    station.fail("round %d did not end: %s" % (done + 1, json.dumps(slots)))
                time.sleep(POLL)
        # With the MES, the turn ends once the outbox is empty: the cost of
        # sending the last round is the station's too.
        deadline = time.monotonic() + 120
        while state["mes_waiting"] != 0:
            if time.monotonic() > deadline:
                station.fail("%d messages still wait for the MES" % state["mes_waiting"])
            time.sleep(0.05)
            state = station.state()
        wall = time.monotonic() - started
        cpu = cpu_seconds(station.process.pid) - cpu_before
        runs = sum(s["runs"] for s in state["slots"])
        if runs != rounds * SLOTS:
            station.fail("%d runs where %d were started" % (runs, rounds * SLOTS))
        station.stop()
        if mes and station.outbox_entries():
            station.fail("the outbox still holds %s" % station.outbox_entries())
        return cpu, wall, runs
    finally:
        station.stop()
        shutil.rmtree(work, ignore_errors=True)


def receive(port, queue, count):
    """Every message on the queue: waits for `count`, and two seconds more for any that should not come."""
    from proton.handlers import MessagingHandler
    from proton.reactor import Container

    class Drain(MessagingHandler):
        def __init__(self):
            super().__init__()
            self.got, self.error, self.timer = [], None, None

        def on_start(self, event):
            self.conn = event.container.connect("amqp://127.0.0.1:%s" % port, user="guest", password="guest",
                                                allow_insecure_mechs=True, reconnect=False)
            event.container.create_receiver(self.conn, "/amq/queue/" + queue)
            self.container = event.container
            self.timer = event.container.schedule(120 if count else 2, self)

        def on_message(self, event):
            m = event.message
            body = m.body
            if isinstance(body, memoryview):
                body = body.tobytes()
            self.got.append((str(m.id), json.loads(body)))
            if len(self.got) == count:
                self.timer.cancel()
                self.timer = self.container.schedule(2, self)

        def on_timer_task(self, event):
            self.conn.close()

        def on_transport_error(self, event):
            self.error = str(event.transport.condition)

    drain = Drain()
    Container(drain).run()
    if drain.error:
        raise SystemExit("mes bench: can't read the bench's queue: " + drain.error)
    return drain.got


def check_messages(got, runs):
    """The three messages of every run, once each; the reason they are not, or None."""
    if len(got) != 3 * runs:
        return "the broker holds %d messages for %d runs" % (len(got), runs)
    ids = {message_id for message_id, _ in got}
    if len(ids) != len(got):
        return "a message came twice"
    by_run = {}
    for message_id, envelope in got:
        if envelope.get("UniqueID") != message_id:
            return "a message whose id is not its UniqueID"
        body = envelope.get("MessageBody", {})
        run = body.get("TransactionID", body.get("TransactionId"))
        by_run.setdefault(run, []).append(envelope["MessageName"])
    names = ["CFX.Production.WorkStarted", "CFX.Production.TestAndInspection.UnitsTested", "CFX.Production.WorkCompleted"]
    if len(by_run) != runs:
        return "messages of %d runs where %d ran" % (len(by_run), runs)
    for run, messages in by_run.items():
        if messages != names:
            return "run %s gave %s" % (run, messages)
    return None


def main():
    quillbench = os.path.abspath(sys.argv[1])
    broker_dir, queue, key = sys.argv[2], sys.argv[3], sys.argv[4]
    rounds = int(os.environ.get("QB_BENCH_MES_ROUNDS", "2"))
    repeats = int(os.environ.get("QB_BENCH_ROUNDS", "6"))
    with open(os.path.join(broker_dir, "port")) as f:
        port = f.read().strip()
    mes = ("amqp://127.0.0.1:" + port, "/exchange/amq.topic/" + key)

    results = {"without": [], "with": []}
    for repeat in range(repeats):
        order = ["without", "with"] if repeat % 2 == 0 else ["with", "without"]
        for side in order:
            cpu, wall, runs = turn(quillbench, rounds, mes if side == "with" else None)
            got = receive(port, queue, 3 * runs if side == "with" else 0)
            if side == "with":
                wrong = check_messages(got, runs)
                if wrong:
                    raise SystemExit("mes bench: " + wrong)
            elif got:
                raise SystemExit("mes bench: %d messages came from the station without the MES" % len(got))
            per_run = 1000 * cpu / runs
            share = 100 * cpu / wall
            results[side].append((per_run, share))
            print("%s the MES: %d runs, station CPU %.2f s over %.1f s: %.2f ms a run, %.2f %% of a core"
                  % (side, runs, cpu, wall, per_run, share), flush=True)

    def median(side, i):
        return statistics.median(r[i] for r in results[side])

    with_ms, without_ms = median("with", 0), median("without", 0)
    with_share, without_share = median("with", 1), median("without", 1)
    # What the MES adds is taken pair by pair, each turn with the MES less
    # the turn without it that ran beside it: the machine's load moves
    # between pairs more than within one.
    pairs = list(zip(results["with"], results["without"]))
    added_ms = statistics.median(w[0] - wo[0] for w, wo in pairs)
    added_share = statistics.median(w[1] - wo[1] for w, wo in pairs)
    runs = rounds * SLOTS
    print("load average: %s on %d cores" % (" ".join(open("/proc/loadavg").read().split()[:3]), os.cpu_count()))
    print("per run, with the MES: %s ms; without: %s ms" % (" ".join("%.2f" % r[0] for r in results["with"]),
                                                          " ".join("%.2f" % r[0] for r in results["without"])))
    print("with less without, turn by turn (each pair ran side by side): %s ms"
          % " ".join("%.2f" % (w[0] - wo[0]) for w, wo in pairs))
    print("every run's three messages reached the broker once, and the outbox was empty after each turn: yes")
    print("row: station CPU per run added by the MES, %d slots, median of %d pairs of turns of %d runs: %.2f ms (%.2f with,"
          " %.2f without) | budget %g ms | %.2f | < 1" % (SLOTS, repeats, runs, added_ms, with_ms, without_ms, MS_BUDGET,
                                                       added_ms / MS_BUDGET))
    print("row: station CPU added by the MES, %d slots: %.2f %% of a core (%.2f %% with, %.2f %% without)"
          " | budget %g %% of a core | %.2f | < 1" % (SLOTS, added_share, with_share, without_share, SHARE_BUDGET,
                                                   added_share / SHARE_BUDGET))
    print("row: station CPU per run with the MES: %.2f ms | without the MES: %.2f ms | %.2f | none set"
          % (with_ms, without_ms, with_ms / without_ms))


if __name__ == "__main__":
    main()
