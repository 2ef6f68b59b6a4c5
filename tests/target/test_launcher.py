"""A launcher batch on the board, through the front end."""
import json

from conftest import HERE


def test_batch_runs_foreground_in_order_and_waits_for_background_newest_first(board):
    plan = (HERE / "guest" / "batch.toml").read_text()
    board.write("/tmp/batch.toml", plan.replace('bin = "/opt/quillbench/bin"', f'bin = "{board.bin}"'))
    out = board.check(
        "rm -f /tmp/batch.log /tmp/batch.json; "
        "quillbench run /tmp/batch.toml --plain --console /tmp/batch.log --json /tmp/batch.json"
        " >/tmp/batch.out 2>&1; echo status $?; cat /tmp/batch.log; echo '--- json'; cat /tmp/batch.json",
        timeout=60)
    assert out[0] == "status 0", out
    console = out[1:out.index("--- json")]
    report = json.loads("\n".join(out[out.index("--- json") + 1:]))

    launcher = [line.split("launcher: ", 1)[1] for line in console if "launcher: " in line]
    # A child announces itself while its parent pauses for only 1 ms, so a
    # start message may come after the parent's next one; what waiting
    # orders is asserted.
    assert launcher[:2] == ["runing...", "total test cases #3"]
    assert sorted(launcher[2:]) == sorted([
        "starting qbt-case-slow", "starting qbt-case", "wait qbt-case completion", "starting qbt-case-late",
        "wait qbt-case-late completion", "wait qbt-case-slow completion"]), launcher
    waits = [line for line in launcher if line.startswith("wait ")]
    assert waits == ["wait qbt-case completion", "wait qbt-case-late completion",
                     "wait qbt-case-slow completion"], launcher
    at = launcher.index
    assert at("starting qbt-case") < at("wait qbt-case-late completion"), launcher
    assert at("wait qbt-case completion") < at("starting qbt-case-late"), launcher
    # "complete": the front end read "done" and the launcher exited with 0.
    assert report["ended"] == "complete" and report["passed"] == 3
    for test in report["tests"]:
        name = test["program"]
        assert [(line["status"], line["text"]) for line in test["lines"]] == [
            (0, f"start {name}"), (0, f"end {name}")]
