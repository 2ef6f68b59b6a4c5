#!/usr/bin/python3
"""The station's page in a real browser (Debian's chromium, driven through
chromium-driver by python3-selenium): a simulated station of four slots,
one breaking a limit and one dying; the test presses "Start all", watches
every card go through running to its outcome, reads the failing tests and
the yield, and asks to start a running slot. Then a station with a token,
whose event streams a hundred idle clients hold: the browser logs in once
and starts a slot all the same. Then four boards that each wait on an
operator's prompt at once: the browser answers each on its card with a
number of its own, and each board's report holds its own. The page's
content security policy must refuse nothing the page does.

Usage: page_test.py QUILLBENCH OUT_DIR [--store-built]
Exit status 77 (a skip for CTest) when the browser or selenium is missing.
"""
import contextlib
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77


def skip(why):
    print("SKIP: " + why + " (scripts/install-deps.sh installs it)")
    return SKIP


def start_station(quillbench, args):
    station = subprocess.Popen([quillbench, "station"] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               start_new_session=True)
    lines = []
    url = None
    for line in station.stdout:
        lines.append(line)
        found = re.search(r"station page at (http://\S+)", line)
        if found:
            url = found.group(1)
            break
    # The station's table goes on; it must never fill the pipe.
    threading.Thread(target=lambda: lines.extend(station.stdout), daemon=True).start()
    if url is None:
        station.wait()
        raise SystemExit("the station did not come up:\n" + "".join(lines))
    return station, url, lines


def stop_station(station):
    os.killpg(station.pid, signal.SIGTERM)
    try:
        station.wait(15)
    except subprocess.TimeoutExpired:
        os.killpg(station.pid, signal.SIGKILL)


def browser(work, profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run", "--window-size=1500,900",
                 "--user-data-dir=" + os.path.join(work, profile)):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(20)
    return driver


@contextlib.contextmanager
def station_in_browser(quillbench, args, work, out_dir, name):
    """The station started with args, and a browser for its page: yields
    (driver, url). On a failure the station's output is printed and the
    page kept as out_dir/station-NAME-failed.png; the station stops either
    way."""
    station, url, log = start_station(quillbench, args)
    driver = None
    try:
        driver = browser(work, name)
        yield driver, url
    except BaseException:
        print("station output:\n" + "".join(log))
        if driver is not None:
            driver.save_screenshot(os.path.join(out_dir, "station-%s-failed.png" % name))
        raise
    finally:
        if driver is not None:
            driver.quit()
        stop_station(station)


def check_policy_refused_nothing(driver):
    refused = [entry["message"] for entry in driver.get_log("browser") if "Content Security Policy" in entry["message"]]
    check(not refused, "the page's policy refused: %s" % refused)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def every_state(quillbench, work, out_dir, store_built):
    args = ["--demo", "4", "--fail-limit", "B", "--die", "C", "--duration", "5", "--listen", "127.0.0.1:0"]
    if store_built:
        args += ["--store", "sqlite:" + os.path.join(work, "store.db")]
    with station_in_browser(quillbench, args, work, out_dir, "every-state") as (driver, url):
        driver.get(url)
        wait_for = lambda what, seconds=20: wait(driver, what, seconds)  # noqa: E731
        wait_for("return document.querySelectorAll('section.card[data-state=idle]').length === 4")
        names = driver.execute_script("return [...document.querySelectorAll('section.card')].map(c => c.dataset.slot)")
        check(names == ["A", "B", "C", "D"], "cards: %s" % names)
        # Every state each card shows, in order.
        driver.execute_script("""
            window.seen = {};
            for (const card of document.querySelectorAll('section.card')) {
              window.seen[card.dataset.slot] = [card.dataset.state];
              new MutationObserver(() => {
                const states = window.seen[card.dataset.slot];
                if (states[states.length - 1] !== card.dataset.state) states.push(card.dataset.state);
              }).observe(card, {attributes: true, attributeFilter: ['data-state']});
            }""")
        driver.find_element("id", "start-all").click()
        wait_for("return document.querySelectorAll('section.card[data-state=running]').length >= 2")

        # A running slot refuses to start again, and the page says so.
        ok = driver.execute_async_script("const done = arguments[0]; post('start/A').then(done);")
        check(ok is False, "a running slot was started again")
        message = driver.find_element("id", "message").text
        check(message == "slot A is running", "message: %r" % message)

        wait_for("return [...document.querySelectorAll('section.card')].every(c => c.dataset.busy === 'false' "
                 "&& c.dataset.state !== 'running')", 120)
        seen = driver.execute_script("return window.seen")
        expected = {"A": "pass", "B": "fail", "C": "error", "D": "pass"}
        for slot, outcome in expected.items():
            check(seen[slot] == ["idle", "running", outcome], "slot %s went %s" % (slot, seen[slot]))

        def text(slot, part):
            return driver.execute_script(
                "return document.querySelector('section.card[data-slot=\"%s\"] .%s').textContent" % (slot, part))
        check(text("A", "state") == "PASS" and text("B", "state") == "FAIL" and text("C", "state") == "ERROR",
              "state words")
        check(text("A", "serial") == "QBSIM-0001", "serial of A: %r" % text("A", "serial"))
        check(text("A", "progress") == "11 of 11 tests", "progress of A: %r" % text("A", "progress"))
        check(text("B", "failure") == "modem: signal_level -73 dBm below min -60 dBm", "B: %r" % text("B", "failure"))
        check(text("C", "failure").startswith("the board's events stopped: Connection to the simulated board closed"),
              "C: %r" % text("C", "failure"))
        check(text("A", "failure") == "", "A shows a failure")
        check(re.fullmatch(r"0:0[5-9]|0:[1-5][0-9]", text("A", "elapsed")) is not None,
              "elapsed of A: %r" % text("A", "elapsed"))
        # PASS and FAIL read from a step away: at least 64 px high.
        size = driver.execute_script(
            "return parseFloat(getComputedStyle(document.querySelector('section.card[data-slot=\"A\"] .state')).fontSize)")
        check(size >= 64, "PASS is %s px" % size)

        yield_text = driver.find_element("id", "yield").text
        if store_built:
            # A and D passed, B failed; C's run was not stored.
            wait_for("return document.getElementById('yield').textContent === '50.0 %'")
        else:
            check(yield_text == "no store", "yield: %r" % yield_text)
        driver.save_screenshot(os.path.join(out_dir, "station-page.png"))
        check_policy_refused_nothing(driver)
        print("the page went through every state; screenshot in " + os.path.join(out_dir, "station-page.png"))


def read_status(connection):
    answer = b""
    while b"\r\n" not in answer:
        more = connection.recv(4096)
        if not more:
            break
        answer += more
    return answer[9:12].decode(errors="replace")


def login_and_start(quillbench, work, out_dir):
    token = "k3y-of-the-line-0815"
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as file:
        file.write(token + "\n")
    station, url, log = start_station(quillbench, ["--demo", "2", "--duration", "20", "--listen", "127.0.0.1:0",
                                                   "--token", token_file])
    host, port = re.match(r"http://([^:/]+):([0-9]+)/", url).groups()
    port = int(port)
    followers = []
    driver = None
    try:
        for _ in range(100):
            follower = socket.create_connection((host, port), timeout=10)
            follower.sendall(("GET /events HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Bearer %s\r\n\r\n"
                              % (host, port, token)).encode())
            followers.append(follower)
        statuses = [read_status(follower) for follower in followers]
        check(statuses.count("200") == 32 and statuses.count("503") == 68, "event streams: %s" % statuses)

        driver = browser(work, "login")
        wait_for = lambda what, seconds=20: wait(driver, what, seconds)  # noqa: E731
        driver.get(url)
        check(driver.find_elements("css selector", "section.card") == [], "the page showed before the login")
        driver.find_element("name", "token").send_keys(token)
        driver.find_element("css selector", "button[type=submit]").click()
        # No event stream to be had: the cards come from /state.
        wait_for("return document.querySelectorAll('section.card[data-state=idle]').length === 2")
        cookies = driver.get_cookies()
        check(len(cookies) == 1 and cookies[0]["httpOnly"] and cookies[0]["sameSite"] == "Strict"
              and "expiry" not in cookies[0], "cookies: %s" % cookies)
        # Once per browser session: the page again, without a login.
        driver.get(url)
        wait_for("return document.querySelectorAll('section.card').length === 2")

        driver.find_element("css selector", "section.card[data-slot=\"A\"] .start").click()
        deadline = time.monotonic() + 20
        while True:
            request = urllib.request.Request(url + "state", headers={"Authorization": "Bearer " + token})
            slot = json.load(urllib.request.urlopen(request, timeout=5))["slots"][0]
            if slot["busy"]:
                break
            check(time.monotonic() < deadline, "slot A did not start: %s" % slot)
            time.sleep(0.1)
        message = driver.find_element("id", "message").text
        check(message == "", "message: %r" % message)
        check_policy_refused_nothing(driver)
        print("logged in once and started a slot while a hundred clients held the event streams")
        return 0
    except BaseException:
        print("station output:\n" + "".join(log))
        if driver is not None:
            driver.save_screenshot(os.path.join(out_dir, "station-login-failed.png"))
        raise
    finally:
        if driver is not None:
            driver.quit()
        for follower in followers:
            follower.close()
        stop_station(station)


def answer_prompts(quillbench, out_dir):
    # Four runs side by side on this machine, each in a mount namespace of
    # its own with a /tmp of its own, as four boards would be. What they
    # read and write is bound into it where it was.
    work = tempfile.mkdtemp(prefix="prompts-", dir=out_dir)
    bin_dir = os.path.dirname(os.path.abspath(quillbench))
    plan = os.path.join(work, "plan.toml")
    with open(plan, "w") as file:
        file.write("bin = %s\n[[test]]\nname = \"rail\"\nprompt = \"Measure 3V3\"\nprompt_kind = \"number\"\n"
                   "prompt_units = \"V\"\nprompt_timeout = 120\nlimits = { answer = { min = 3.2, max = 3.4 } }\n"
                   % json.dumps(bin_dir))
    unshare = ["/usr/bin/unshare", "-m"] if os.geteuid() == 0 else ["/usr/bin/unshare", "-r", "-m"]
    stage = os.path.join(work, "tmp-{slot}")
    script = "mkdir %s && mount -t tmpfs quillbench %s && " % (shlex.quote(stage), shlex.quote(stage))
    for keep in sorted({work, bin_dir}):
        if keep.startswith("/tmp/"):
            inside = shlex.quote(stage + keep[len("/tmp"):])
            script += "mkdir -p %s && mount --bind %s %s && " % (inside, shlex.quote(keep), inside)
    script += ('mount --rbind %s /tmp && exec "$0" run {plan} --answers - --events - --plain --json %s/{slot}.json'
               % (shlex.quote(stage), shlex.quote(work)))
    slots = {"A": "3.21", "B": "3.26", "C": "3.33", "D": "3.39"}
    station_toml = os.path.join(work, "station.toml")
    with open(station_toml, "w") as file:
        file.write("plan = %s\nlisten = \"127.0.0.1:0\"\n" % json.dumps(plan))
        for slot in slots:
            command = unshare + ["/bin/sh", "-c", script, os.path.abspath(quillbench)]
            file.write("[[slot]]\nname = \"%s\"\ncommand = [%s]\n" % (slot, ", ".join(json.dumps(a) for a in command)))
    with station_in_browser(quillbench, [station_toml], work, out_dir, "prompts") as (driver, url):
        wait_for = lambda what, seconds=20: wait(driver, what, seconds)  # noqa: E731
        driver.get(url)
        wait_for("return document.querySelectorAll('section.card').length === 4")
        driver.find_element("id", "start-all").click()
        # Every board waits on its prompt at once.
        wait_for("return document.querySelectorAll('section.card .prompt[data-kind=number]').length === 4", 60)
        for slot, number in slots.items():
            card = driver.find_element("css selector", "section.card[data-slot=\"%s\"]" % slot)
            check(card.find_element("css selector", ".prompt .text").text == "rail: Measure 3V3", "prompt of " + slot)
            check(card.find_element("css selector", ".prompt .units").text == "V", "units of " + slot)
            card.find_element("css selector", ".prompt .answer-input").send_keys(number)
            card.find_element("css selector", ".prompt .answer").click()
        wait_for("return [...document.querySelectorAll('section.card')].every(c => c.dataset.busy === 'false' "
                 "&& c.dataset.state === 'pass')", 60)
        check(driver.find_elements("css selector", ".prompt") == [], "prompts left on the page")
        for slot, number in slots.items():
            with open(os.path.join(work, slot + ".json")) as file:
                asked = json.load(file)["tests"][0]["prompt"]
            check(asked["answer"] == number and asked["via"] == "answers", "the report of %s: %s" % (slot, asked))
        message = driver.find_element("id", "message").text
        check(message == "", "message: %r" % message)
        check_policy_refused_nothing(driver)
        print("four boards' prompts open at once, each answered on its card")
    shutil.rmtree(work, ignore_errors=True)


def drift_banner(quillbench, out_dir):
    # One board's report, made by the demo (its own namespace), copied for
    # thirty boards of the station's day: steady readings, then one far out
    # that is still inside its limits. The run rules see it; the banner
    # says it.
    work = tempfile.mkdtemp(prefix="drift-", dir=out_dir)
    plan = os.path.join(work, "plan.toml")
    with open(plan, "w") as file:
        file.write("[[test]]\nname = \"rail\"\nprompt = \"Measure 3V3\"\nprompt_kind = \"number\"\n"
                   "prompt_units = \"V\"\nlimits = { answer = { min = 3.0, max = 3.6 } }\n")
    first = os.path.join(work, "first.json")
    made = subprocess.run([quillbench, "demo", "--plan", plan, "--answers", "-", "--plain", "--station", "demo",
                           "--serial", "DRIFT-00", "--json", first], input="rail=3.3\n", capture_output=True, text=True)
    check(made.returncode == 0, "the demo's run: %s" % made.stdout + made.stderr)
    with open(first) as file:
        report = json.load(file)
    files = []
    for i in range(30):
        value = 3.55 if i == 29 else 3.30 + 0.01 * ((i * 7) % 5 - 2)
        report["run_id"] = "00000000-0000-4000-8000-%012d" % i
        report["board"]["serial"] = "DRIFT-%02d" % i
        report["tests"][0]["measurements"][0]["value"] = value
        report["tests"][0]["prompt"]["answer"] = str(value)
        files.append(os.path.join(work, "run-%02d.json" % i))
        with open(files[-1], "w") as file:
            json.dump(report, file)
    store = "sqlite:" + os.path.join(work, "store.db")
    stored = subprocess.run([quillbench, "store", "import", "--store", store] + files, capture_output=True, text=True)
    check(stored.returncode == 0, "import: %s" % stored.stdout + stored.stderr)
    with station_in_browser(quillbench, ["--demo", "1", "--store", store, "--listen", "127.0.0.1:0"], work, out_dir, "drift") as (driver, url):
        driver.get(url)
        wait(driver, "return document.getElementById('alarms').textContent.includes('DRIFT-29')", 20)
        banner = driver.find_element("id", "alarms").text
        check("rail answer: a point beyond 3 sigma" in banner and "(rule 1) at DRIFT-29" in banner, "banner: %r" % banner)
        check(driver.find_element("id", "alarms").is_displayed(), "the banner is hidden")
        check_policy_refused_nothing(driver)
        print("a drift alarm of the day's boards shows as the page's banner")
    shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    quillbench, out_dir = sys.argv[1], sys.argv[2]
    store_built = "--store-built" in sys.argv[3:]
    try:
        import selenium  # noqa: F401
    except ImportError:
        return skip("no python3-selenium")
    for path in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.access(path, os.X_OK):
            return skip("no " + path)

    work = tempfile.mkdtemp(prefix="qb-station-page-")
    try:
        every_state(quillbench, work, out_dir, store_built)
        login_and_start(quillbench, work, out_dir)
        answer_prompts(quillbench, out_dir)
        if store_built:
            drift_banner(quillbench, out_dir)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def wait(driver, script, seconds):
    deadline = time.monotonic() + seconds
    while not driver.execute_script(script):
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for: " + script)
        time.sleep(0.05)


if __name__ == "__main__":
    sys.exit(main())
