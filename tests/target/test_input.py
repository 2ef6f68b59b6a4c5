"""The five event sensor testers against real input devices.

On the QEMU guest each device is a uinput device made by qbt-feeder: it
sends the events given here, then goes away, so every tester ends with its
failed read. On a real board the testers read the board's own sensors
(options qb_input_NAME of the labgrid environment) for a few seconds.
"""
import re

import pytest

from conftest import result_lines

EV_REL, EV_ABS = 2, 3
ABS_X, ABS_Y, ABS_Z, ABS_DISTANCE, ABS_MISC = 0, 1, 2, 25, 40
NO_ENABLE = "can't set sensor enable!!! (No such file or directory)"

# program, test id, option naming the board's sensor, the packets the feeder
# sends (each ends with a SYN_REPORT), the value lines they give, and how
# many enable attributes the tester tries (uinput devices have none).
CASES = [
    ("spincheck", 11, "qb_input_gyroscope",
     [[(EV_ABS, ABS_Y, 5)], [(EV_ABS, ABS_X, -12), (EV_ABS, ABS_Z, 4)], [(EV_ABS, ABS_MISC, 9)]],
     ["(0,5,0)", "(-12,5,0)", "(-12,5,4)", "(-12,5,4)"], 2),
    ("tiltcheck", 12, "qb_input_accelerometer",
     [[(EV_REL, 0, 3)], [(EV_ABS, ABS_X, 7)]],
     ["(3,0,0)", "(7,0,0)"], 1),
    ("nearcheck", 13, "qb_input_proximity",
     [[(EV_ABS, ABS_DISTANCE, 100)], [(EV_ABS, ABS_X, 1)]],
     ["(100)", "(1)"], 1),
    ("headingcheck", 14, "qb_input_compass",
     [[(EV_ABS, ABS_Z, 9)]],
     ["(0,0,9)"], 1),
    ("lumcheck", 15, "qb_input_light",
     [[(EV_ABS, ABS_MISC, 30)], [(EV_ABS, ABS_DISTANCE, 50)]],
     ["(30)", "(30)"], 1),
]

TRIPLE = re.compile(r"^\(-?\d+,-?\d+,-?\d+\)$")
SINGLE = re.compile(r"^\(-?\d+\)$")


@pytest.mark.parametrize("program,test_id,option,packets,expected,attrs", CASES,
                         ids=[c[0] for c in CASES])
def test_event_tester_reports_each_event_then_fails_its_read_when_the_device_goes(
        board, program, test_id, option, packets, expected, attrs):
    if not board.simulated:
        name = board.option(option)
        if not name:
            pytest.skip(f"the board names no {option}")
        run = board.run(6, program, 0, 0, test_id, name)
        values = result_lines(run.lines, test_id)
        pattern = SINGLE if expected[0].count(",") == 0 else TRIPLE
        assert values and all(pattern.match(v.removeprefix("0 ")) for v in values), run
        return

    name = f"qbt {program}"
    events = sum(len(p) + 1 for p in packets)   # the tester takes one a second
    packet_args = " ".join(",".join(f"{t}:{c}:{v}" for t, c, v in p) for p in packets)
    feeder = (f"qbt-feeder input '{name}' 2000 {events * 1000 + 1500} {packet_args} & "
              f"qbt-wait input '{name}' >/dev/null")
    run = board.run(events + 10, program, 0, 0, test_id, name, before=feeder)

    assert run.status == 0, run
    assert result_lines(run.lines, test_id) == [f"0 {v}" for v in expected] + ["1"]
    assert run.lines[-1] == f"{test_id} 1"
    assert sum(NO_ENABLE in line for line in run.console) == attrs, run.console
    assert any(re.search(r"can't read /dev/input/event\d+\(No such device\)", line)
               for line in run.console), run.console
    if program == "headingcheck":
        assert run.has_console("quillbench(msg): ecompass senser date is:z=9")
        assert run.has_console("quillbench(msg): ecompass senser data is:x=0,y=0,z=9")


def test_event_tester_without_its_device_fails_at_once(board):
    run = board.run(10, "spincheck", 0, 0, 16, "qbt no such sensor")
    assert run.status == 0
    assert run.lines == ["16 1"]
    assert run.has_console("quillbench(error): can't get the sensor class path")
