"""The IIO stream testers against real IIO devices with buffers.

On the QEMU guest the devices are HID sensors made through uhid by
qbt-feeder; the kernel's hid-sensor-hub and 3D sensor drivers turn them into
gyro_3d, accel_3d and magn_3d. Their channels are 32 bits wide (the feeder
sends 0x00020001, 0x00040003, 0x00060005), so the testers, which decode
16-bit values, show the halves: 1, 2, 3 and so on. On a real board the
testers read the board's sensors (options qb_iio_imu, qb_iio_magnetometer:
"NAME NODE").
"""
import re

import pytest

from conftest import Raw, result_lines

BASE = "/sys/bus/iio/devices/"


def feeding(kind, device, seconds=30):
    """Shell commands that start the feeder for `kind` and wait for its IIO
    device, and the one that stops it."""
    return (f"qbt-feeder hid {kind} {seconds} & feeder=$!; node=$(qbt-wait iio {device})",
            "kill $feeder; wait $feeder 2>/dev/null; true")


def sensor(board, option):
    if not board.simulated:
        value = board.option(option)
        if not value:
            pytest.skip(f"the board names no {option}")
        return value.split()
    return None


IMU_LINE = re.compile(r"^0 Gyro \((-?\d+),(-?\d+),(-?\d+)\),Accel \((-?\d+),(-?\d+),(-?\d+)\),timestamp : -?\d+$")


@pytest.mark.parametrize("kind,device,missing", [
    ("gyro", "gyro_3d", ["gyro_enable", "scan_elements/in_accel_x_en", "scan_elements/in_accel_y_en",
                         "scan_elements/in_accel_z_en", "accl_enable", "power_state"]),
    ("accel", "accel_3d", ["scan_elements/in_anglvel_x_en", "scan_elements/in_anglvel_y_en",
                           "scan_elements/in_anglvel_z_en", "gyro_enable", "accl_enable", "power_state"]),
])
def test_imustreamcheck_streams_every_tenth_record(board, kind, device, missing):
    real = sensor(board, "qb_iio_imu")
    if real:
        run = board.run(5, "imustreamcheck", 0, 0, 21, *real)
        values = result_lines(run.lines, 21)
        assert values and all(IMU_LINE.match(v) for v in values), run
        return
    before, after = feeding(kind, device)
    run = board.run(5, "imustreamcheck", 0, 0, 21, device, Raw('"$node"'), before=before, after=after)

    assert run.status == 143, run   # still streaming when its time ran out
    assert run.has_console(f"quillbench(msg): sensor:find sensor {device}")
    # The driver has neither the chip's own switches nor the other sensor's
    # channels; each failed write is reported and streaming starts anyway.
    errors = [line for line in run.console if line.startswith("ERR open file to write: ")]
    assert [e.rsplit("/iio:device", 1)[1].split("/", 1)[1] for e in errors] == missing, run.console
    values = result_lines(run.lines, 21)
    assert len(values) >= 3, run
    for v in values:
        m = IMU_LINE.match(v)
        assert m and m.groups() == ("1", "2", "3", "4", "5", "6"), v


def test_magstreamcheck_streams_every_tenth_record(board):
    real = sensor(board, "qb_iio_magnetometer")
    if real:
        run = board.run(5, "magstreamcheck", 0, 0, 22, *real)
        values = result_lines(run.lines, 22)
        assert values and all(re.match(r"^0 \(-?\d+,-?\d+,-?\d+\)$", v) for v in values), run
        return
    before, after = feeding("magn", "magn_3d")
    run = board.run(5, "magstreamcheck", 0, 0, 22, "magn_3d", Raw('"$node"'), before=before, after=after)

    assert run.status == 143, run
    assert run.has_console("argv[4] : magn_3d")
    assert not any(line.startswith("ERR open file") for line in run.console), run.console
    values = result_lines(run.lines, 22)
    assert len(values) >= 3 and set(values) == {"0 (1,2,3)"}, run


def test_iio_tester_without_its_device_fails_at_once(board):
    run = board.run(10, "magstreamcheck", 0, 0, 23, "qbt_none", "iio:device9")
    assert run.status == 0
    assert run.lines == ["23 1"]
    assert run.has_console("can't get the sensor class path")


@pytest.mark.parametrize("program,kind,device", [
    ("imustreamcheck", "gyro", "gyro_3d"), ("magstreamcheck", "magn", "magn_3d")])
def test_iio_tester_ends_when_its_device_goes_away(board, program, kind, device):
    """The buffer node of a removed device reports neither an error nor a
    hang-up: the tester notices the device gone after a quiet second."""
    if not board.simulated:
        pytest.skip("removes the device: the guest's HID sensors only")
    before, _ = feeding(kind, device, seconds=4)
    run = board.run(20, program, 0, 0, 24, device, Raw('"$node"'), before=before, after="wait $feeder")

    assert run.status == 0, run          # ended by itself, not by the time limit
    assert run.console[-1] == "read failed", run.console
    assert run.lines[-1] == "24 1" and len(run.lines) >= 2, run.lines
