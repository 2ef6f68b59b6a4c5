"""The LAVA test definition (examples/lava/quillbench.yaml) run on the
board as LAVA's test shell would, with a stand-in lava-test-case on PATH
that records its arguments."""
import yaml

from conftest import HERE

TOP = HERE.parent.parent
PLAN = """\
bin = "{bin}"

[[test]]
name = "first case"
program = "qbt-case"
id = 5

[[test]]
name = "flash"
program = "flashpoke"
tool = true
args = ["/tmp/lava/not-a-flash"]
"""
STAND_IN = """#!/bin/sh
echo "$*" >> /tmp/lava/calls
"""


def test_lava_definition_records_every_test_and_the_run(board):
    definition = yaml.safe_load((TOP / "examples" / "lava" / "quillbench.yaml").read_text())
    board.check("rm -rf /tmp/lava; mkdir -p /tmp/lava/bin; : > /tmp/lava/not-a-flash")
    board.write("/tmp/lava/bin/lava-test-case", STAND_IN)
    board.write("/tmp/lava/plan.toml", PLAN.format(bin=board.bin))
    board.write("/tmp/lava/run.sh", "\n".join(definition["run"]["steps"]) + "\n")
    board.check("chmod 755 /tmp/lava/bin/lava-test-case; cd /tmp/lava && "
                "PATH=/tmp/lava/bin:$PATH PLAN=/tmp/lava/plan.toml sh run.sh >/dev/null", timeout=60)
    calls = board.check("cat /tmp/lava/calls")
    assert calls == [
        "5-first_case --result pass",
        "2-flash --result fail",
        "2-flash.result --result pass --measurement 255",
        "quillbench-run --result fail",
    ]
    dry = board.check("quillbench report --lava --dry-run /tmp/quillbench.json")
    assert dry == ["lava-test-case " + call for call in calls]
