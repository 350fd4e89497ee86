#!/usr/bin/python3
# The browser panel of qvhwemu: its HTTP side against hostile requests, and the page in a
# real headless chromium driven through selenium (Debian's chromium, chromium-driver,
# python3-selenium). Run as `panel_test.py HttpSide` or `panel_test.py Browser`.
import json
import os
import re
import socket
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from panelboard import PanelBoard, wait_for

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def raw_request(board, data, limit=4096):
    """Sends bytes as they are and answers the status line and the body."""
    with socket.create_connection((board.host, board.port), timeout=10) as s:
        s.sendall(data)
        answer = b""
        while len(answer) < limit:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body.decode(errors="replace")


def instance_of(board):
    return json.load(urllib.request.urlopen(board.url + "state"))["instance"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_stream(board):
    """A page's stream held open on a raw socket, once the board's state came on it."""
    s = socket.create_connection((board.host, board.port), timeout=10)
    s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    wait_for(lambda: b"event: board" in s.recv(65536, socket.MSG_PEEK), "a stream")
    return s


def chromium(width=1400, height=1350):
    # A missing browser is a failure: the panel is only tested in a real one.
    for path in (CHROMIUM, CHROMEDRIVER):
        assert os.access(path, os.X_OK), path + " missing: install Debian's chromium and " \
            "chromium-driver (./qvhw setup)"
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=%d,%d" % (width, height), "--hide-scrollbars"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def browser_wait(driver, condition, what):
    from selenium.webdriver.support.ui import WebDriverWait
    return WebDriverWait(driver, 30, poll_frequency=0.1).until(
        lambda d: condition(), message="waiting for " + what)


def control_request(body, headers=None, host=b"127.0.0.1", board=None):
    if headers is None:
        headers = b"X-Qvhw-Panel: " + instance_of(board).encode() + b"\r\n"
    return (b"POST /control HTTP/1.1\r\nHost: " + host + b"\r\n" + headers +
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n\r\n" + body)


class HttpSide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = PanelBoard()

    @classmethod
    def tearDownClass(cls):
        code = cls.board.close()
        assert code == 0, "qvhwemu did not stop cleanly: %s" % code

    def test_bad_requests_get_a_4xx_and_the_board_keeps_running(self):
        get = lambda path, extra=b"": (b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                       extra + b"\r\n")
        cases = [
            ("unknown path", get(b"/etc/passwd"), "404", "no such page: /etc/passwd"),
            ("path out of the page folder", get(b"/../../../etc/passwd"), "404", "no such page"),
            ("huge header", get(b"/", b"X-Big: " + b"a" * 40000 + b"\r\n"), "400", ""),
            ("huge path", get(b"/" + b"a" * 20000), "400", ""),
            ("wrong method for a page", b"DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "405", ""),
            ("control by GET", get(b"/control?arg=leds"), "405", "POST only"),
            ("another site's name (rebinding)", get(b"/state").replace(b"127.0.0.1", b"evil.example"),
             "403", "loopback"),
            ("control without the page's header", control_request(b"arg=leds", headers=b""),
             "403", "X-Qvhw-Panel"),
            ("control for another board run", control_request(
                b"arg=gpio&arg=set&arg=66&arg=1", headers=b"X-Qvhw-Panel: 0123456789abcdef\r\n"),
             "409", "reload the page"),
            ("unknown model", control_request(b"arg=nosuch", board=self.board), "400", "no model 'nosuch'"),
            ("unknown control of a model", control_request(b"arg=leds&arg=explode", board=self.board), "400",
             "usage: sim leds"),
            ("control without arguments", control_request(b"x=1", board=self.board), "400", "needs arguments"),
            ("control too long", control_request(b"arg=" + b"a" * 5000, board=self.board), "413", "at most"),
            ("key that is no number", control_request(b"arg=key&arg=1&arg=two&arg=3", board=self.board), "400",
             "'two' is not a 32-bit integer"),
        ]
        for name, request, status, text in cases:
            with self.subTest(name):
                line, body = raw_request(self.board, request)
                self.assertIn(" " + status + " ", line + " ", body)
                self.assertIn(text, body)
        self.assertTrue(self.board.alive())
        self.assertEqual(self.board.ctl("sim", "leds").returncode, 0)
        with urllib.request.urlopen(self.board.url) as page:
            self.assertIn(b"panel.js", page.read())

    def test_a_control_changes_the_board_as_qvhwctl_sim_does(self):
        line, body = raw_request(self.board, control_request(b"arg=leds&arg=answer&arg=0x%25x%5Cn", board=self.board))
        self.assertIn(" 200 ", line)
        self.assertEqual(body, "ok\n")
        state = json.load(urllib.request.urlopen(self.board.url + "state"))
        wait_for(lambda: json.load(urllib.request.urlopen(self.board.url + "state"))
                 ["board"]["models"]["leds"]["state"]["answer"] == "0x%x\\n", "the new answer")
        self.assertIn("leds", state["board"]["models"])
        # The get node now answers in that format, as through `qvhwctl sim leds answer`.
        self.assertEqual(self.board.ctl("led", "get-color", "0").returncode, 0)

    def test_more_pages_than_allowed_are_refused_and_the_rest_still_served(self):
        streams = []
        try:
            for _ in range(64):
                streams.append(open_stream(self.board))
            # Refused as a stream that says why and when to ask again, which a browser's
            # EventSource does by itself.
            line, body = raw_request(self.board, b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertIn(" 200 ", line)
            self.assertIn("retry: 2000\n", body)
            self.assertIn("event: refused\n", body)
            self.assertIn("at most 64 browsers", body)
            self.assertNotIn("event: board", body)
            line, _ = raw_request(self.board, b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                  limit=1 << 20)
            self.assertIn(" 200 ", line)
        finally:
            for s in streams:
                s.close()
        # A page that went away frees its place.
        wait_for(lambda: " 200 " in raw_request(
            self.board, b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", limit=10)[0],
            "a stream after the others closed")


    def test_a_stream_that_connects_again_goes_on_after_its_last_line(self):
        def events(last_id=None, until=lambda evs: False):
            """The events of a stream (name, id, data) until `until` holds for them."""
            extra = b"Last-Event-ID: " + last_id.encode() + b"\r\n" if last_id else b""
            with socket.create_connection((self.board.host, self.board.port), timeout=10) as s:
                s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n")
                text, found = "", []
                deadline = time.monotonic() + 30
                while not until(found):
                    self.assertLess(time.monotonic(), deadline, "events so far: %s" % found)
                    text += s.recv(65536).decode(errors="replace")
                    *blocks, text = text.split("\n\n")
                    for block in blocks:
                        fields = dict(line.split(": ", 1) for line in block.split("\n")
                                      if ": " in line and not line.startswith(":"))
                        if "event" in fields:
                            found.append((fields["event"], fields.get("id"),
                                          json.loads(fields["data"])))
                return found

        logs = lambda evs: [(i, d) for e, i, d in evs if e == "log"]
        first = events(until=lambda evs: logs(evs) and any(e == "trace" for e, _, _ in evs))
        last_id = [i for _, i, _ in first if i][-1]
        self.assertTrue(last_id.startswith(instance_of(self.board) + " "), last_id)
        self.assertTrue(logs(first)[0][1]["reset"])
        marker = "panel-resume-marker-%d" % os.getpid()
        self.assertEqual(self.board.ctl("shell", "echo %s >&2" % marker).returncode, 0)
        shows = lambda evs: any(marker in line for _, d in logs(evs) for line in d["items"])
        # Only what came after its last line, and no reset: the page keeps what it had.
        again = logs(events(last_id, until=shows))
        self.assertFalse(any(d["reset"] for _, d in again), again)
        before = {line for _, d in logs(first) for line in d["items"]}
        self.assertFalse(before & {line for _, d in again for line in d["items"]})
        # An id of another board run, or none of ours, starts afresh.
        for made_up in ("0123456789abcdef 1 1", "garbage", last_id + " 7"):
            with self.subTest(made_up):
                fresh = logs(events(made_up, until=shows))
                self.assertTrue(fresh[0][1]["reset"], fresh[0])


class Probe(unittest.TestCase):
    def test_the_page_sees_the_probe_hold_start_up_until_a_control_lets_it_answer(self):
        # A silent coprocessor holds the daemon's start-up; 100x the daemon's clock makes
        # an attempt (203 s) last about 2 s.
        board = PanelBoard(zigbee="absent", extra_args=("--time-rate", "100"), services=())
        try:
            zigbee = lambda: json.load(urllib.request.urlopen(board.url + "state"))[
                "board"]["models"]["zigbee"]["state"]
            held = wait_for(lambda: (lambda z: z if z["held"] and "attempt 2 of 4" in
                                     z["progress"] else None)(zigbee()), "the second attempt")
            self.assertTrue(held["progress"].startswith("reset, attempt 2 of 4"), held)
            self.assertEqual(held["longestMs"], 2 * 4 * 201 * 1010 + 1000)
            self.assertIsNone(held["property"])
            self.assertGreater(held["elapsedMs"], held["attemptElapsedMs"])
            line, body = raw_request(board, control_request(b"arg=zigbee&arg=behaviour&arg=present", board=board))
            self.assertIn(" 200 ", line, body)
            done = wait_for(lambda: (lambda z: z if z["property"] else None)(zigbee()),
                            "the published property")
            self.assertFalse(done["held"])
            self.assertEqual(done["property"], "exist=1;COOID=1002;version=7.2.5")
            self.assertEqual(done["behaviour"], "present")
        finally:
            self.assertEqual(board.close(), 0)


class Address(unittest.TestCase):
    def test_a_taken_port_moves_on_and_another_address_is_warned_about(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            port = taken.getsockname()[1]
            board = PanelBoard(panel="0.0.0.0:%d" % port)
            try:
                self.assertGreater(board.port, port)
                self.assertLessEqual(board.port, port + 9)
                out = board.output_text()
                self.assertIn("panel at http://0.0.0.0:%d/" % board.port, out)
                self.assertIn("warning: the panel listens on 0.0.0.0", out)
                line, _ = raw_request(board, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertIn(" 200 ", line)
            finally:
                self.assertEqual(board.close(), 0)


class BoardInBrowser(unittest.TestCase):
    """A demo board of the class's own and one headless browser on its panel."""

    @classmethod
    def setUpClass(cls):
        cls.board = PanelBoard()
        cls.driver = chromium()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.board.close()

    def wait(self, condition, what):
        return browser_wait(self.driver, condition, what)

    def js(self, script):
        return self.driver.execute_script(script)


class Browser(BoardInBrowser):
    def drawn_leds(self):
        """Each LED's drawn dot and register square, as rgb() texts, and its data."""
        return self.js("""return [...document.querySelectorAll('#leds .led')].map(n => ({
            dot: getComputedStyle(n.querySelector('.dot')).backgroundColor,
            reg: getComputedStyle(n.querySelector('.reg')).backgroundColor,
            id: n.querySelector('.id')?.textContent,
            color: n.dataset.color, brightness: Number(n.dataset.brightness)}));""")

    def test_the_page_follows_the_board(self):
        d = self.driver
        d.get(self.board.url)
        self.wait(lambda: len(self.drawn_leds()) == 16, "the demo board's 16 LEDs")
        self.wait(lambda: "live" in d.find_element("id", "link").text, "the live stream")
        # The boot effect plays on every LED, each at one of its steps.
        self.wait(lambda: "effect: playing" in d.find_element("id", "effect").text and
                  "at step" in d.find_element("id", "effect").text and
                  len(d.find_elements("css selector", "#leds .led.step")) == 16,
                  "the boot effect with its steps")

        # LEDs: the effect stopped, the colours set through the service are drawn as the
        # driver holds them.
        self.board.ctl("led", "stop", check=True)
        colours = {0: "ff0000", 3: "00ff80", 5: "2040ff", 9: "ffc000", 12: "c000ff", 15: "ffffff"}
        for led, colour in colours.items():
            self.board.ctl("led", "set-color", str(led), "0x" + colour, check=True)
        # Each dot is lit as the LED is: its colour at its brightness out of 255, so blue
        # at brightness 0 is dark.
        brightness = {0: "0xff", 3: "0x80", 5: "0", 9: "0x40", 12: "0xff", 15: "0x01"}
        for led, value in brightness.items():
            self.board.ctl("led", "set-brightness", str(led), value, check=True)
        rgb = lambda hex6, b=255: "rgb(%d, %d, %d)" % tuple(
            round(int(hex6[i:i + 2], 16) * b / 255) for i in (0, 2, 4))

        def drawn_as_driver():
            sim = self.board.sim_leds()
            drawn = self.drawn_leds()
            return all(drawn[i]["dot"] == rgb(c, b) and drawn[i]["reg"] == rgb(c) and
                       drawn[i]["color"] == c and drawn[i]["brightness"] == b and
                       drawn[i]["id"] == str(i)
                       for i, (c, b) in sim.items()) and \
                all(sim[led][0] == colour for led, colour in colours.items())
        self.wait(drawn_as_driver, "the LEDs drawn as `qvhwctl sim leds` reports them")
        self.assertEqual(self.board.sim_leds()[3], ("00ff80", 0x80))
        drawn = self.drawn_leds()
        self.assertEqual(drawn[5]["dot"], "rgb(0, 0, 0)")  # 2040ff at brightness 0: off
        self.assertEqual(drawn[3]["dot"], "rgb(0, 128, 64)")
        self.assertEqual(drawn[0]["dot"], "rgb(255, 0, 0)")

        # Radio remote: a preset button reaches a listening client through the chip.
        wait_for(lambda: "chip radiokey_init (" in self.board.trace(), "the chip set up")
        listener = self.board.spawn_ctl("radiokey", "listen", "--count", "1")
        try:
            self.assertEqual(listener.stdout.readline(), "listening\n")
            d.find_element("css selector", 'button.key[data-key="4660 2 0"]').click()
            out, err = listener.communicate(timeout=30)
        finally:
            if listener.poll() is None:
                listener.kill()
        self.assertEqual(out, "key 4660 2 0 -60\n", err)
        self.wait(lambda: "4660 2 0" in d.find_element("id", "radio").text and
                  "-60 dBm" in d.find_element("id", "radio").text, "the event in the remote's list")

        # Log: a line the shell command writes to the daemon's stderr shows, and the logcat
        # filter keeps it while silencing every other tag.
        marker = "panel-test-marker-%d" % os.getpid()
        self.assertEqual(self.board.ctl("shell", "echo %s >&2" % marker).returncode, 0)
        self.wait(lambda: marker in d.find_element("id", "log").text, "the log line")
        d.find_element("id", "log-filter").send_keys("qvhwd:I *:S")
        d.find_element("css selector", "#log-form button").click()
        shown = lambda: d.find_element("id", "log").text
        try:
            self.wait(lambda: all(" qvhwd" in line for line in shown().splitlines()) and
                      marker in shown(), "only qvhwd's lines")
        except Exception as error:
            # What the page showed instead tells a lost marker from a line the filter let by.
            raise AssertionError("the filtered log shows, instead of only qvhwd's lines with "
                                 "%s:\n%s" % (marker, shown())) from error

        # Trace: only the chip's records, with the key press among them.
        for box in d.find_elements("css selector", "#trace-kinds input"):
            if box.get_attribute("data-kind") != "chip":
                box.click()
        self.wait(lambda: all(" chip " in " " + line for line in
                              d.find_element("id", "trace").text.splitlines()) and
                  "radiokey_recv_poll (4660, 2, 0) = 0" in d.find_element("id", "trace").text,
                  "the chip's records only")
        # On the log's clock (MM-DD HH:MM:SS.mmm, local time), not the trace's epoch seconds.
        log_clock = re.compile(r"^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ")
        shown = d.find_element("id", "trace").text.splitlines()
        self.assertTrue(shown and all(log_clock.match(line) for line in shown), shown)
        press = next(line for line in self.board.trace().splitlines()
                     if "radiokey_recv_poll (4660, 2, 0)" in line)
        seconds = float(press.split()[0])
        expected = time.strftime("%m-%d %H:%M:%S", time.localtime(int(seconds))) + \
            ".%03d" % (int(press.split()[0].split(".")[1]) // 1000)
        self.assertIn(expected + " chip radiokey_recv_poll (4660, 2, 0) = 0", shown)
        self.assertEqual(d.find_element("css selector", "#radio tr td").text, expected[6:])

        # The rest of the board as drawn.
        self.wait(lambda: "radiokey_service" in d.find_element("id", "services").text and
                  "qvhwd pid" in d.find_element("id", "daemon-pid").text, "the services")
        # The daemon's pid as its own log lines carry it (the board's), as the terminal shows.
        with open(os.path.join(self.board.run_dir, "log")) as log:
            board_pid = next(line for line in log if marker in line).split()[2]
        self.wait(lambda: d.find_element("id", "daemon-pid").text.startswith(
                  "qvhwd pid %s (host " % board_pid), "the daemon's board pid")
        self.assertEqual(d.find_element("id", "display-id").text, "2")
        self.wait(lambda: "exist=1;COOID=1002" in d.find_element("id", "zigbee-property").text,
                  "the probe's property")
        self.assertEqual(self.js("return [...document.querySelectorAll('#camera input')]"
                                 ".map(i => i.value)"), ["-ENODEV", "gc5035"])

        shot = os.environ.get("QVHW_PANEL_SCREENSHOT")
        if shot:
            d.find_element("id", "log-filter").clear()
            d.find_element("css selector", "#log-form button").click()
            # The whole page, from its top, once the pictures have a few seconds to show.
            d.execute_script("window.scrollTo(0, 0)")
            height = self.js("return document.documentElement.scrollHeight")
            d.set_window_size(1400, height + 140)
            self.wait(lambda: self.js("return Date.now() - history.since") > 8000,
                      "pictures of some seconds")
            d.save_screenshot(shot)
            d.set_window_size(1400, 1350)

        # A page that reloads catches up at once with the board as it is.
        d.refresh()
        self.wait(lambda: len(self.drawn_leds()) == 16 and drawn_as_driver() and
                  marker in d.find_element("id", "log").text, "the state after a reload")

    def test_the_log_can_be_searched_and_downloaded(self):
        d = self.driver
        d.get(self.board.url)
        self.wait(lambda: "live" in d.find_element("id", "link").text, "the live page")
        tag = "panel-search-%d" % os.getpid()
        for text in ("alpha-12", "beta-34", "alpha-x"):
            self.board.ctl("shell", "echo %s-%s >&2" % (tag, text), check=True)
        self.wait(lambda: d.find_element("id", "log").text.count(tag) == 3, "the three lines")
        search = d.find_element("id", "log-search")
        search.send_keys("(")
        d.find_element("css selector", "#log-form button[type=submit]").click()
        self.wait(lambda: "search:" in d.find_element("id", "log-filter-error").text,
                  "the bad expression named")
        search.clear()
        search.send_keys(tag + r"-alpha-\d+$")
        d.find_element("css selector", "#log-form button[type=submit]").click()
        self.wait(lambda: d.find_element("id", "log").text.count(tag) == 1 and
                  "alpha-12" in d.find_element("id", "log").text and
                  d.find_element("id", "log-filter-error").text == "", "only the matching line")
        shown = d.find_element("id", "log").text.splitlines()
        with tempfile.TemporaryDirectory() as folder:
            d.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow",
                                                           "downloadPath": folder})
            d.find_element("id", "log-download").click()
            path = os.path.join(folder, "demo-log.txt")
            wait_for(lambda: os.path.exists(path) and open(path).read().endswith("\n"),
                     "the downloaded log")
            with open(path) as f:
                self.assertEqual(f.read().splitlines(), shown)

    def test_a_narrow_screen_keeps_every_card_inside_it(self):
        d = self.driver
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 320, "height": 800, "deviceScaleFactor": 1, "mobile": True})
        try:
            d.get(self.board.url)
            self.wait(lambda: len(self.drawn_leds()) == 16 and
                      d.find_elements("css selector", "#gpio tr") and
                      "radiokey_service" in d.find_element("id", "services").text,
                      "the page drawn")
            # Nothing sticks out of the screen or of its card (the log and the trace
            # scroll inside their own boxes).
            out = self.js("""
                const width = document.documentElement.clientWidth;
                const bad = [];
                if (document.documentElement.scrollWidth > width) bad.push('page ' +
                    document.documentElement.scrollWidth);
                for (const card of document.querySelectorAll('.card')) {
                  const box = card.getBoundingClientRect();
                  if (box.right > width || card.scrollWidth > card.clientWidth) {
                    bad.push(card.id + ' ' + box.right + ' ' + card.scrollWidth + '/' + card.clientWidth);
                  }
                  for (const e of card.querySelectorAll('*')) {
                    const r = e.getBoundingClientRect();
                    if (r.width > 0 && r.right > box.right + 0.5 && !e.closest('.tail'))
                      bad.push(card.id + ' ' + e.tagName + '.' + e.className + ' ' + r.right);
                  }
                }
                return {width, bad};""")
            self.assertEqual(out["width"], 320)
            self.assertEqual(out["bad"], [])
        finally:
            d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_controls_change_the_board(self):
        d = self.driver
        d.get(self.board.url)
        self.wait(lambda: d.find_elements("css selector", '#led-nodes input[data-node="get_color"]'),
                  "the LED driver's nodes")
        d.find_element("css selector", "#leds-card details summary").click()
        d.find_element("css selector", '#led-nodes input[data-node="get_color"]').click()
        node = os.path.join(self.board.run_dir, "nodes/sys/class/rgbled/get_color")
        wait_for(lambda: not os.path.exists(node), "the get_color node unplugged")
        self.wait(lambda: "ok" in d.find_element("id", "answer").text, "the control's answer")
        box = d.find_element("css selector", '#led-nodes input[data-node="get_color"]')
        self.wait(lambda: not box.is_selected(), "the box showing the node unplugged")
        box.click()
        wait_for(lambda: os.path.exists(node), "the get_color node back")

        # A camera sub-device's answer, as `sim camera set N SENSOR`.
        entry = d.find_element("css selector", '#camera tr[data-subdev="0"] input')
        entry.clear()
        entry.send_keys("ov5695")
        d.find_element("css selector", '#camera tr[data-subdev="0"] button').click()
        wait_for(lambda: "subdev0 ov5695" in self.board.ctl("sim", "camera").stdout,
                 "subdev0 answering ov5695")
        self.wait(lambda: d.find_element("css selector", '#camera tr[data-subdev="0"] input')
                  .get_attribute("value") == "ov5695", "the new answer drawn")
        self.board.ctl("sim", "camera", "set", "0", "-ENODEV", check=True)

        gpio = d.find_element("css selector", '#gpio tr[data-gpio="66"] button')
        self.assertEqual(gpio.text, "0")
        gpio.click()
        wait_for(lambda: "gpio 66 value 1" in self.board.ctl("sim", "gpio").stdout, "gpio 66 high")
        self.wait(lambda: d.find_element("id", "display-id").text == "3", "display id 3")
        d.find_element("css selector", '#gpio tr[data-gpio="66"] button').click()
        wait_for(lambda: "gpio 66 value 0" in self.board.ctl("sim", "gpio").stdout, "gpio 66 low")


class Pictures(BoardInBrowser):
    """The pictures over time, on a board of their own: they stop its boot effect."""
    drawn_leds = Browser.drawn_leds

    def test_pictures_over_time(self):
        d = self.driver
        d.get(self.board.url)
        self.wait(lambda: len(self.drawn_leds()) == 16, "the LEDs")
        self.board.ctl("led", "stop", check=True)
        self.board.ctl("led", "set-color", "7", "0x00ff00", check=True)
        self.board.ctl("led", "set-brightness", "7", "0x80", check=True)
        # Each LED's row ends (now, on the right) in its colour at its brightness.
        newest = """return (n => n && n.getAttribute('fill'))([...document.querySelectorAll(
            '#led-strip rect[data-led="7"]')].sort((a, b) => a.x.baseVal.value - b.x.baseVal.value).pop());"""
        self.wait(lambda: self.js(newest) == "#008000", "LED 7's strip ending green at half")
        self.assertEqual(self.js("""return new Set([...document.querySelectorAll('#led-strip rect')]
            .map(r => r.dataset.led)).size"""), 16)
        # A key's signal strength is a dot at its level; the chip's state is told.
        wait_for(lambda: "chip radiokey_init (" in self.board.trace(), "the chip set up")
        self.board.ctl("sim", "key", "4660", "9", "0", "-40", check=True)
        self.wait(lambda: d.find_elements("css selector", '#rssi-chart circle[data-rssi="-40"]'),
                  "the key's dot at -40 dBm")
        self.wait(lambda: re.search(r"chip: radiokey_init \(\d+\) = 0 at \d\d-\d\d [\d:.]+; polls "
                                    r"took [1-9]\d* events", d.find_element("id", "radio-chip").text),
                  "the chip's state")
        # The probe's steps: the demo board's coprocessor has answered.
        self.wait(lambda: d.find_elements(
            "css selector", '#zigbee-timeline rect.done[data-step^="answered: exist=1;COOID=1002"]'),
            "the probe's answer on its time line")


class Pages(unittest.TestCase):
    """Pages that outlive their board, and more pages than a browser's connections."""

    def page_state(self, d):
        return d.execute_script("""return {
            link: document.getElementById('link').textContent,
            banner: (b => !b || b.hidden ? '' : b.textContent)(document.getElementById('banner')),
            stale: document.body.classList.contains('stale'),
            uptime: document.getElementById('uptime').textContent,
            pid: getComputedStyle(document.getElementById('daemon-pid'), '::before').content,
            notLive: [...document.querySelectorAll('.card')].filter(c => !c.hidden).every(c =>
                getComputedStyle(c.querySelector('h2'), '::after').content.includes('not live') &&
                Number(getComputedStyle(c).opacity) < 1),
            enabled: [...document.querySelectorAll('main button, main input, main select')]
                .filter(e => !e.disabled && !e.closest('.view-only')).map(e => e.outerHTML),
        };""")

    def test_a_page_stays_with_its_board_and_marks_what_is_no_longer_live(self):
        port = free_port()
        first = PanelBoard(panel="127.0.0.1:%d" % port)
        second = None
        d = chromium()
        try:
            d.get(first.url)
            browser_wait(d, lambda: self.page_state(d)["link"] == "live" and
                         d.find_elements("css selector", '#gpio tr[data-gpio="66"] button') and
                         "qvhwd pid" in d.find_element("id", "daemon-pid").text, "the live page")
            live = self.page_state(d)
            self.assertFalse(live["stale"])
            self.assertNotEqual(live["enabled"], [])
            # The board stops: everything the page shows is marked as no longer live.
            self.assertEqual(first.close(), 0)
            state = browser_wait(d, lambda: (lambda s: s if s["stale"] else None)(
                self.page_state(d)), "the page marked stale")
            self.assertEqual(state["link"], "reconnecting")
            self.assertIn("No answer from the board since", state["banner"])
            self.assertTrue(state["notLive"], state)
            self.assertIn("when last seen at", state["uptime"])
            self.assertEqual(state["pid"], '"was "')
            self.assertEqual(state["enabled"], [])
            # Another board at the same address: the page says so and stays off.
            second = PanelBoard(panel="127.0.0.1:%d" % port)
            self.assertEqual(second.port, port)
            state = browser_wait(d, lambda: (lambda s: s if s["link"] == "another board" else None)(
                self.page_state(d)), "the other board noticed")
            self.assertIn("The board now at 127.0.0.1:%d is another one" % port, state["banner"])
            self.assertIn(instance_of(second), state["banner"])
            self.assertTrue(state["stale"])
            self.assertEqual(state["enabled"], [])
            # Nor can the page's own instance drive it, whatever the page does.
            answer = d.execute_script("""return fetch('control', {method: 'POST',
                headers: {'X-Qvhw-Panel': view.instance},
                body: new URLSearchParams([['arg', 'gpio'], ['arg', 'set'], ['arg', '66'],
                                           ['arg', '1']])}).then(r => r.status);""")
            self.assertEqual(answer, 409)
            self.assertIn("gpio 66 value 0", second.ctl("sim", "gpio").stdout)
            # Asked to, it follows the new board.
            d.find_element("id", "follow").click()
            browser_wait(d, lambda: self.page_state(d)["link"] == "live" and
                         d.execute_script("return view.instance") == instance_of(second),
                         "the page following the new board")
        finally:
            d.quit()
            first.close()
            if second is not None:
                self.assertEqual(second.close(), 0)

    def test_every_panel_lists_the_boards_running_from_its_build(self):
        first, second = PanelBoard(), PanelBoard()
        d = chromium()
        try:
            d.get(first.url)
            ids = {board: instance_of(board) for board in (first, second)}
            entry = lambda board: d.find_elements(
                "css selector", '#boards li[data-instance="%s"]' % ids[board])
            browser_wait(d, lambda: entry(first) and entry(second), "both boards listed")
            self.assertIn("(this board)", entry(first)[0].text)
            text = entry(second)[0].text
            self.assertIn(second.url, text)
            self.assertIn("qvhwctl --device " + second.run_dir, text)
            self.assertNotIn("(this board)", text)
            self.assertEqual(second.close(), 0)
            browser_wait(d, lambda: not entry(second), "the stopped board gone from the list")
        finally:
            d.quit()
            second.close()
            self.assertEqual(first.close(), 0)

    def test_the_daemon_restarts_and_the_board_reboots_through_its_init(self):
        board = PanelBoard()
        d = chromium()
        try:
            d.get(board.url)
            pid = lambda: d.find_element("id", "daemon-pid").text
            browser_wait(d, lambda: self.page_state(d)["link"] == "live" and "qvhwd pid" in pid(),
                         "the daemon's pid")
            first = pid()
            d.find_element("id", "restart-daemon").click()
            wait_for(lambda: "board service-ended qvhwd was killed by signal 9" in board.trace(),
                     "init killing qvhwd")
            browser_wait(d, lambda: "qvhwd pid" in pid() and pid() != first and
                         "radiokey_service" in d.find_element("id", "services").text,
                         "the daemon back with a new pid")
            with open(os.path.join(board.run_dir, "log")) as log:
                self.assertIn("Received control message 'restart' for 'qvhwd'", log.read())
            # The reboot: every service stops and boots again; the page stays with the board.
            instance = d.execute_script("return view.instance")
            second = pid()
            d.find_element("id", "reboot-board").click()
            wait_for(lambda: "servicemanager stopped for the reboot" in board.trace(), "the reboot")
            wait_for(lambda: board.trace().count("board booted") == 2, "the second boot")
            browser_wait(d, lambda: "qvhwd pid" in pid() and pid() != second and
                         "radiokey_service" in d.find_element("id", "services").text and
                         self.page_state(d)["link"] == "live", "the rebooted board's services")
            self.assertEqual(d.execute_script("return view.instance"), instance)
            self.assertEqual(board.ctl("getprop", "sys.boot_completed").stdout.strip(), "1")
        finally:
            d.quit()
            self.assertEqual(board.close(), 0)

    def test_many_pages_are_live_and_a_refused_one_says_why_until_it_is_served(self):
        board = PanelBoard()
        d = chromium()
        other = None
        streams = []
        try:
            # 40 pages of one browser, more than its six connections to one address.
            d.get(board.url)
            d.execute_script("window.pages = [...Array(39)].map(() => window.open(location.href));")
            browser_wait(d, lambda: d.execute_script("""return [window, ...window.pages].every(w =>
                w.document.getElementById('link') &&
                w.document.getElementById('link').textContent === 'live' &&
                w.document.querySelectorAll('#leds .led').length === 16);"""), "40 live pages")
            # Their controls still get through.
            self.assertEqual(d.execute_script("""return window.pages[38].control(
                ['gpio', 'set', '66', '1']);"""), True)
            wait_for(lambda: "gpio 66 value 1" in board.ctl("sim", "gpio").stdout, "gpio 66 high")
            # The panel full (the browser's one stream and 63 scripts'), a page of another
            # browser is told why and asks again until it is served.
            for _ in range(63):
                streams.append(open_stream(board))
            other = chromium()
            other.get(board.url)
            browser_wait(other, lambda: "refused" in self.page_state(other)["link"] and
                         "at most 64 browsers" in self.page_state(other)["banner"],
                         "the refused page saying why")
            streams.pop().close()
            browser_wait(other, lambda: self.page_state(other)["link"] == "live" and
                         self.page_state(other)["banner"] == "", "the page served at last")
        finally:
            for s in streams:
                s.close()
            if other is not None:
                other.quit()
            d.quit()
            self.assertEqual(board.close(), 0)


if __name__ == "__main__":
    unittest.main()
