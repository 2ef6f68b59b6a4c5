"""A full plan through the front end on the board's busybox-only userland:
sensor streams in the background, the modem in the foreground, fillverify
as a tool, under time limits."""
import json

import pytest

PLAN = """\
bin = "{bin}"
timeout = {run_timeout}

[settings.2g]
device_node = "{modem}"
call_number = "10086"
setup_delay = 0
call_time = 1

[[test]]
name = "imu"
program = "imustreamcheck"
background = true
args = ["{imu_name}", "{imu_node}"]
pass = "values"
min_values = 3
{stream_timeout}

[[test]]
name = "magnetometer"
program = "magstreamcheck"
background = true
args = ["{mag_name}", "{mag_node}"]
pass = "values"
min_values = 3
{stream_timeout}

[[test]]
name = "gyroscope"
program = "spincheck"
background = true
args = ["{gyro_name}"]
pass = "values"
min_values = 1
{stream_timeout}

[[test]]
name = "modem"
program = "modemcheck"
{modem_timeout}

[[test]]
name = "storage"
program = "fillverify"
tool = true
args = ["{storage}/plan.bin", "4"]
{storage_timeout}
"""

FEEDERS = ("qbt-feeder hid gyro 60 >/dev/null 2>&1 & echo $! > /tmp/feeders; "
           "qbt-feeder hid magn 60 >/dev/null 2>&1 & echo $! >> /tmp/feeders; "
           "qbt-feeder input 'qbt plan gyro' 4000 60000 3:1:5 >/dev/null 2>&1 & echo $! >> /tmp/feeders; "
           "qbt-wait input 'qbt plan gyro' >/dev/null && qbt-wait iio gyro_3d && qbt-wait iio magn_3d")


@pytest.mark.parametrize("limits", [
    "run",
    pytest.param("test", marks=pytest.mark.xfail(
        strict=False, reason="per-test limits run under `timeout --foreground`, which busybox lacks, "
                             "until the front end's own case runner takes them over")),
])
def test_full_plan_under_time_limits(board, request, limits):
    if board.simulated:
        request.getfixturevalue("fake_modem")
        nodes = board.check(FEEDERS, timeout=30)
        names = dict(imu_name="gyro_3d", imu_node=nodes[-2], mag_name="magn_3d", mag_node=nodes[-1],
                     gyro_name="qbt plan gyro", modem=board.option("qb_modem_node"),
                     storage=board.option("qb_ext4_dir"))
    else:
        try:
            imu, mag = board.option("qb_iio_imu").split(), board.option("qb_iio_magnetometer").split()
            names = dict(imu_name=imu[0], imu_node=imu[1], mag_name=mag[0], mag_node=mag[1],
                         gyro_name=board.option("qb_input_gyroscope"), modem=board.option("qb_modem_node"),
                         storage=board.option("qb_ext4_dir"))
        except AttributeError:
            pytest.skip("the board does not name every device of the plan")
        if not all(names.values()):
            pytest.skip("the board does not name every device of the plan")
    per_test = limits == "test"
    plan = PLAN.format(bin=board.bin, run_timeout=0 if per_test else 12,
                       stream_timeout="timeout = 8" if per_test else "",
                       modem_timeout="timeout = 30" if per_test else "",
                       storage_timeout="timeout = 60" if per_test else "", **names)
    board.write("/tmp/plan.toml", plan)
    try:
        out = board.check("quillbench run /tmp/plan.toml --plain --console /tmp/plan.log --json /tmp/plan.json"
                          " >/dev/null 2>&1; echo status $?; cat /tmp/plan.json", timeout=120)
        console, _ = board.sh("cat /tmp/plan.log")
    finally:
        if board.simulated:
            board.sh("kill $(cat /tmp/feeders) 2>/dev/null; rm -f /tmp/plan.bin; sleep 1")
    report = json.loads("\n".join(out[1:]))
    verdicts = {t["name"]: (t["passed"], t["reason"]) for t in report["tests"]}
    assert all(passed for passed, _ in verdicts.values()), (verdicts, console)
    if per_test:
        assert out[0] == "status 0", out
