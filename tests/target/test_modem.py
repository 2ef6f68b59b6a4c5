"""modemcheck through the front end, on the guest's second serial line (the
8250 driver on QEMU's pci-serial) with the suite's fake modem on the other
end, or on the board's modem (option qb_modem_node)."""
import json

import pytest

PLAN = """\
bin = "{bin}"

[settings.2g]
device_node = "{node}"
call_number = "10086"
setup_delay = 0
call_time = 1

[[test]]
name = "modem"
program = "modemcheck"
id = 7
"""


def run_modem_plan(board):
    node = board.option("qb_modem_node")
    if not node:
        pytest.skip("the board names no qb_modem_node")
    board.write("/tmp/modem.toml", PLAN.format(bin=board.bin, node=node))
    out = board.check(
        "quillbench run /tmp/modem.toml --plain --console /tmp/modem.log --json /tmp/modem.json"
        " >/dev/null 2>&1; echo status $?; cat /tmp/modem.log; echo '--- json'; cat /tmp/modem.json",
        timeout=90)
    split = out.index("--- json")
    report = json.loads("\n".join(out[split + 1:]))
    (test,) = report["tests"]
    return out[0], out[1:split], [(line["status"], line["text"]) for line in test["lines"]]


def test_modemcheck_reads_the_level_dials_and_hangs_up(board, request):
    if board.simulated:
        modem = request.getfixturevalue("fake_modem")
    status, console, lines = run_modem_plan(board)
    if not board.simulated:
        assert status == "status 0" and lines[-1] == (0, "test done"), (console, lines)
        return
    assert status == "status 0", console
    assert lines == [(0, "single level=-73 dB"), (0, "test done")]
    assert any("sl=-73" in line for line in console), console
    # What went down the line: the three commands, each ended by a carriage
    # return, after at most the line's echo of RDY from before the tester
    # switched it to raw mode.
    assert modem.commands() == b"AT+CSQ\rATD10086;\rAT+CHUP\r", modem.received


def test_modemcheck_reports_a_call_the_network_refused(board, request):
    if not board.simulated:
        pytest.skip("needs the suite's own fake modem")
    modem = request.getfixturevalue("fake_modem")
    modem.dial = "NO CARRIER"
    status, console, lines = run_modem_plan(board)
    assert status == "status 1", console
    assert lines == [(0, "single level=-73 dB"), (1, "can't make a call!")]
    assert modem.commands() == b"AT+CSQ\rATD10086;\r", modem.received
