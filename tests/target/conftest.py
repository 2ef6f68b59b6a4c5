"""Fixtures of the target suite: a shell on the board (the QEMU guest of
qemu.yaml, or a real board, examples/labgrid/board.yaml), the board's
device names (the environment's options), a runner that starts a program
with a reader on the result pipe, and the fake modem.

Run it with Debian's python3 and labgrid:
    /usr/bin/python3 -m pytest --lg-env tests/target/qemu.yaml tests/target
(scripts/target-test.sh builds and fetches what the guest boots first).
"""
import base64
import os
import shlex
import socket
import threading
from dataclasses import dataclass
from pathlib import Path

import pytest
from labgrid.exceptions import NoDriverFoundError

HERE = Path(__file__).resolve().parent


@dataclass
class Run:
    """What one program run left: its console lines, the result lines the
    pipe carried, and its exit status (143 when its time ran out)."""
    console: list
    lines: list
    status: int

    def has_console(self, text):
        return any(text in line for line in self.console)


class Raw(str):
    """A Board.run argument the board's shell expands ("$node")."""


def quote(arg):
    return arg if isinstance(arg, Raw) else shlex.quote(str(arg))


@dataclass
class Board:
    shell: object
    options: dict
    simulated: bool
    helpers: str = "/opt/qbt/bin"
    bin: str = "/opt/quillbench/bin"

    def option(self, name, default=None):
        return self.options.get(name, default)

    def sh(self, cmd, timeout=30):
        """Runs cmd on the board, with the programs and the helpers first
        on PATH; its output lines and exit status."""
        out, _, status = self.shell.run(f"PATH={self.bin}:{self.helpers}:$PATH; {cmd}", timeout=timeout)
        return out, status

    def check(self, cmd, timeout=30):
        out, status = self.sh(cmd, timeout)
        assert status == 0, f"{cmd!r} failed ({status}): {out}"
        return out

    def run(self, seconds, program, *args, before="", after=""):
        """Runs program with args for at most `seconds` through qbt-run;
        `before` and `after` are shell commands run first and last in the
        same shell (a feeder started in the background and stopped)."""
        cmd = " ".join(quote(a) for a in (f"{self.helpers}/qbt-run", seconds, program) + args)
        if before:
            cmd = f"{before}; {cmd}"
        if after:
            cmd = f"{cmd}; {after}"
        out, _ = self.sh(cmd, timeout=seconds + 30)
        try:
            pipe = out.index("--- pipe")
            end = max(i for i, line in enumerate(out) if line.startswith("--- exit "))
        except ValueError:
            raise AssertionError(f"qbt-run gave no result: {out}")
        status = int(out[end].split()[2])
        return Run(console=out[:pipe], lines=out[pipe + 1:end], status=status)

    def write(self, path, text):
        """Writes a text file on the board (base64 through the shell, so a
        serial console and SSH work alike)."""
        data = base64.b64encode(text.encode()).decode()
        self.check(f"rm -f {path}.b64")
        for i in range(0, len(data), 512):
            self.check(f"echo {data[i:i + 512]} >> {path}.b64")
        self.check(f"base64 -d {path}.b64 > {path} && rm -f {path}.b64")


@pytest.fixture(scope="session")
def board(target):
    config = target.env.config
    options = config.data.get("targets", {}).get(target.name, {}).get("options", {}) or {}
    simulated = bool(options.get("qb_simulated", False))
    if simulated:
        make_disks(Path(os.environ["LG_QB_TARGET_DIR"]) / "run")
    # A console needs a strategy that powers the board and waits for its
    # shell; over SSH the board is already up.
    try:
        strategy = target.get_driver("Strategy")
    except NoDriverFoundError:
        strategy = None
    if strategy:
        strategy.transition("shell")
    shell = target.get_driver("CommandProtocol")
    b = Board(shell=shell, options=options, simulated=simulated,
              helpers=options.get("qb_helpers", "/opt/qbt/bin"),
              bin=options.get("qb_bin", "/opt/quillbench/bin"))
    if not simulated:
        # A real board gets the helpers the suite runs its programs with.
        b.check(f"mkdir -p {b.helpers}")
        for helper in sorted((HERE / "guest" / "bin").iterdir()):
            b.write(f"{b.helpers}/{helper.name}", helper.read_text())
            b.check(f"chmod 755 {b.helpers}/{helper.name}")
    return b


def make_disks(run_dir):
    """The guest's two disks, blank; its /init makes the file systems."""
    run_dir.mkdir(parents=True, exist_ok=True)
    for name, mib in (("ext4", 24), ("vfat", 12)):
        image = run_dir / f"{name}.img"
        with open(image, "wb") as f:
            f.truncate(mib << 20)


def require_simulated(board, what):
    if not board.simulated:
        pytest.skip(f"needs the suite's own {what}")


class FakeModem:
    """An AT modem on the guest's second serial line (QEMU's unix socket
    chardev). Until the first command it says RDY every 0.2 s, as a modem
    that has just started; it answers AT+CSQ with a signal strength number,
    ATD with OK and keeps every byte it received."""

    def __init__(self, path, csq="+CSQ: 20,99", dial="OK"):
        self.received = b""
        self.csq = csq
        self.dial = dial
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self.sock.settimeout(0.2)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _answer(self, command):
        if command.startswith(b"AT+CSQ"):
            return f"\r\n{self.csq}\r\n\r\nOK\r\n".encode()
        if command.startswith(b"ATD"):
            return f"\r\n{self.dial}\r\n".encode()
        if command.startswith(b"AT"):
            return b"\r\nOK\r\n"
        return b""

    def _serve(self):
        pending = b""
        while not self.stopped.is_set():
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                if b"AT" not in self.received:
                    self.sock.sendall(b"\r\nRDY\r\n")
                continue
            except OSError:
                return
            if not data:
                return
            self.received += data
            pending += data
            while b"\r" in pending:
                command, pending = pending.split(b"\r", 1)
                reply = self._answer(command.strip(b"\n"))
                if reply:
                    self.sock.sendall(reply)

    def commands(self):
        """What it received from the first command on; before that the
        line may only have echoed its RDY (a tty echoes until the tester
        makes it raw)."""
        start = self.received.find(b"AT")
        assert set(self.received[:max(start, 0)]) <= set(b"\r\nRDY"), self.received
        return self.received[start:] if start >= 0 else b""

    def close(self):
        self.stopped.set()
        self.thread.join(timeout=2)
        self.sock.close()


@pytest.fixture
def fake_modem(board):
    require_simulated(board, "fake modem")
    modem = FakeModem(Path(os.environ["LG_QB_TARGET_DIR"]) / "run" / "modem.sock")
    yield modem
    modem.close()


def result_lines(lines, test_id):
    """The result lines of one test identifier, without it."""
    prefix = f"{test_id} "
    return [line[len(prefix):] for line in lines if line.startswith(prefix)]
