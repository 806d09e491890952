"""The typical run in Python of the project's README.md, as written, against the sandbox engine."""

import os
import re
import subprocess
import sys

from vantrel.sandbox import Sandbox

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
# The budget ends the run before the snippet's 1000 frames: frames() has to stop cleanly.
FRAME_BUDGET = 40


def readme_snippet() -> str:
    with open(README) as readme:
        (snippet,) = re.findall(r"^### In Python\n.*?^```python\n(.*?)^```", readme.read(), flags=re.S | re.M)
    return str(snippet)


def test_the_readme_snippet_drives_the_sandbox_to_the_end_of_its_run() -> None:
    snippet = readme_snippet()
    assert snippet.count('"127.0.0.1 8052"') == 1
    with Sandbox(options=("--frames", str(FRAME_BUDGET))) as engine:
        run = subprocess.run([sys.executable, "-c", snippet.replace("127.0.0.1 8052", engine.connection)],
                             capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("loading: ")
    assert "loading: Done" in lines
    assert lines[-1] == "last frame %d" % FRAME_BUDGET
