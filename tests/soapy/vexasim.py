"""Runs the analyzer simulator for the SoapySDR module's tests.

The simulator prints its control port on start and logs every command it
receives as "#<n> <command> -> <reply>", which the tests read back.
"""

import os
import re
import subprocess
import tempfile
import time

SIMULATOR = os.environ["VEXA_SIMULATOR"]
START_TIMEOUT_S = 10
LOG_WAIT_S = 3


class Simulator:
    def __init__(self, *options):
        self.log_path = tempfile.mktemp(prefix="vexa-sim-", suffix=".log")
        self.process = subprocess.Popen(
            [SIMULATOR, "--port", "0", "--log-file", self.log_path, *options],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = None
        deadline = time.monotonic() + START_TIMEOUT_S
        while self.port is None and time.monotonic() < deadline:
            match = re.search(r"control port (\d+)", self.log())
            if match:
                self.port = int(match.group(1))
            else:
                time.sleep(0.02)
        if self.port is None:
            self.stop()
            raise RuntimeError("the simulator did not start: " + self.log())

    def args(self, **extra):
        args = {"driver": "vexa", "addr": "127.0.0.1", "port": str(self.port)}
        args.update(extra)
        return args

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def commands(self):
        return re.findall(r"#\d+ (.*?) -> ", self.log())

    def wait_for_log(self, text, timeout=LOG_WAIT_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if os.path.exists(self.log_path):
            os.unlink(self.log_path)
