# A demo board under qvhwemu with its browser panel, for the panel's tests.
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get("QVHW_BIN_DIR", "")
SOURCE_DIR = os.environ.get("QVHW_SOURCE_DIR", "")
TIMEOUT_S = 30


def wait_for(condition, what, timeout=TIMEOUT_S):
    """Polls `condition` until it answers something true; fails naming `what`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class PanelBoard:
    """qvhwemu --panel 127.0.0.1:0 on a copy of boards/demo, in a temporary instance folder."""

    SERVICES = ("com.qv.shell.IShellService", "com.qv.rgbleds.IRgbLedsService", "radiokey_service")

    def __init__(self, panel="127.0.0.1:0", zigbee="present", extra_args=(), services=SERVICES):
        if not BIN_DIR or not SOURCE_DIR:
            raise AssertionError("QVHW_BIN_DIR and QVHW_SOURCE_DIR name the build and the tree")
        self.tmp = tempfile.TemporaryDirectory(prefix="qvhw-panel-")
        # The board's users (its service manager runs as system) pass through it to the run dir.
        os.chmod(self.tmp.name, 0o755)
        self.run_dir = os.path.join(self.tmp.name, "run")
        # The demo board, with the coprocessor's behaviour as asked.
        board = os.path.join(self.tmp.name, "board")
        shutil.copytree(os.path.join(SOURCE_DIR, "boards/demo"), board, symlinks=True)
        conf = os.path.join(board, "hardware.conf")
        with open(conf) as f:
            text = f.read()
        with open(conf, "w") as f:
            f.write(text.replace("behaviour = present", "behaviour = " + zigbee))
        self.output = open(os.path.join(self.tmp.name, "qvhwemu.out"), "w+")
        self.process = subprocess.Popen(
            [os.path.join(BIN_DIR, "qvhwemu"), "--run-dir", self.run_dir,
             "--panel", panel, *extra_args, board],
            stdout=self.output, stderr=subprocess.STDOUT, start_new_session=True)
        url_file = os.path.join(self.run_dir, "panel.url")
        self.url = wait_for(lambda: self._alive() and self._read(url_file).strip(),
                            "the panel's address in " + url_file)
        m = re.match(r"http://([\d.]+):(\d+)/$", self.url)
        self.host, self.port = m.group(1), int(m.group(2))
        for service in services:
            wait_for(lambda: self._alive() and
                     self.ctl("check", service).stdout.strip().endswith(": found"),
                     "service " + service)

    def _alive(self):
        if self.process.poll() is not None:
            self.output.seek(0)
            raise AssertionError("qvhwemu ended with %s:\n%s" %
                                 (self.process.returncode, self.output.read()))
        return True

    @staticmethod
    def _read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def output_text(self):
        self.output.flush()
        self.output.seek(0)
        return self.output.read()

    def alive(self):
        return self.process.poll() is None

    def ctl(self, *args, check=False):
        return subprocess.run([os.path.join(BIN_DIR, "qvhwctl"), "--device", self.run_dir, *args],
                              capture_output=True, text=True, timeout=TIMEOUT_S, check=check)

    def spawn_ctl(self, *args):
        return subprocess.Popen([os.path.join(BIN_DIR, "qvhwctl"), "--device", self.run_dir, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def trace(self):
        return self._read(os.path.join(self.run_dir, "trace"))

    def sim_leds(self):
        """`qvhwctl sim leds` as {id: (colour, brightness)}."""
        out = self.ctl("sim", "leds", check=True).stdout
        return {int(m.group(1), 16): (m.group(2), int(m.group(3)))
                for m in re.finditer(r"^led ([0-9a-f]+) color ([0-9a-f]{6}) brightness ([0-9]+)$",
                                     out, re.M)}

    def close(self):
        """Stops qvhwemu (SIGTERM) and answers its exit code; prints its output unless 0."""
        if self.output.closed:  # closed before
            return self.process.returncode
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if self.process.returncode != 0:
            print("qvhwemu exited with %s:\n%s\nlog tail:\n%s" % (
                self.process.returncode, self.output_text(),
                "\n".join(self._read(os.path.join(self.run_dir, "log")).splitlines()[-15:])))
        self.output.close()
        self.tmp.cleanup()
        return self.process.returncode
