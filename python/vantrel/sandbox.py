"""The sandbox engine as a process of this one: ``Sandbox()`` starts ``vantrel-sandbox-engine`` on a
free loopback port, waits until it listens and gives its ``connection`` ("127.0.0.1 PORT", what
``Sim.connect_to_engine`` takes); ``stop()`` (or leaving ``with Sandbox() as engine:``) ends it.

The program is the one named, else the one that ``VANTREL_SANDBOX_ENGINE`` names, else
``vantrel-sandbox-engine`` on the PATH. What the engine writes (its events on standard output, its
problems on standard error) goes to a file of its own, so that an engine that serves many clients
never blocks on a full pipe; ``log()`` reads it. The engine's standard input is a pipe from this
process, with ``--end-with-stdin``: when this process ends, however it ends (a Dask worker killed,
say), the engine ends too.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tempfile
import time
from types import TracebackType
from typing import Optional, Sequence, Type

PROGRAM_NAME = "vantrel-sandbox-engine"
LISTENING = "listening on "


class SandboxError(RuntimeError):
    """The sandbox engine could not be found or did not start."""


def sandbox_program(program: Optional[str] = None) -> str:
    """The sandbox engine program to start: `program`, else $VANTREL_SANDBOX_ENGINE, else the one
    on the PATH."""
    chosen = program or os.environ.get("VANTREL_SANDBOX_ENGINE") or shutil.which(PROGRAM_NAME)
    if not chosen:
        raise SandboxError("no %s: name it, set VANTREL_SANDBOX_ENGINE or put it on the PATH" % PROGRAM_NAME)
    return chosen


def describe_exit(code: int) -> str:
    """An exit status of subprocess as words: "exited with code 2", "ended by SIGKILL"."""
    if code < 0:
        try:
            return "ended by %s" % signal.Signals(-code).name
        except ValueError:
            return "ended by signal %d" % -code
    return "exited with code %d" % code


class Sandbox:
    """One sandbox engine process on a free port of 127.0.0.1.

    `options` are further command-line options (``"--frames", "200"``); `seed` is ``--seed``.
    Raises SandboxError when the engine does not listen within `start_timeout` seconds.
    """

    connection: str
    port: int

    def __init__(self, program: Optional[str] = None, options: Sequence[str] = (), seed: Optional[int] = None,
                 start_timeout: float = 10.0) -> None:
        command = [sandbox_program(program), "--port", "0", "--end-with-stdin"]
        if seed is not None:
            command += ["--seed", str(seed)]
        command += list(options)
        log_fd, self._log_path = tempfile.mkstemp(prefix="vantrel-sandbox-", suffix=".log")
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=log_fd, stderr=log_fd)
        except OSError as error:
            os.unlink(self._log_path)
            raise SandboxError("cannot start %s: %s" % (command[0], error)) from None
        finally:
            os.close(log_fd)
        try:
            self.port = self._wait_until_listening(start_timeout)
        except SandboxError:
            self.stop()
            raise
        self.connection = "127.0.0.1 %d" % self.port

    def _wait_until_listening(self, timeout: float) -> int:
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log().splitlines():
                if line.startswith(LISTENING):
                    return int(line.rsplit(":", 1)[1])
            code = self.process.poll()
            if code is not None:
                raise SandboxError("the sandbox engine %s before it listened: %s"
                                   % (describe_exit(code), self.log().strip()))
            if time.monotonic() > deadline:
                raise SandboxError("the sandbox engine did not listen within %g s" % timeout)
            time.sleep(0.01)

    def log(self) -> str:
        """What the engine has written so far, standard output and error together."""
        try:
            with open(self._log_path, errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def exit_code(self) -> Optional[int]:
        """None while the engine runs, else its exit status (negative: the signal that ended it)."""
        return self.process.poll()

    def stop(self) -> None:
        """Ends the engine (SIGTERM, then SIGKILL after 5 s) and removes its log; again does nothing."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5.0)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdin is not None:
            self.process.stdin.close()
        if os.path.exists(self._log_path):
            os.unlink(self._log_path)

    def __enter__(self) -> Sandbox:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.stop()
