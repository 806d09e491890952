#!/usr/bin/env bash
# Installs the package as a Python user does, from the source checkout into a virtual environment
# that sees Debian's packages, with no index and no build isolation, so that pip runs the project's
# CMake build itself; then imports it from the environment, and type-checks the example with it.
# Usage: install_in_venv.sh [python]     (default /usr/bin/python3)
set -euo pipefail
cd "$(dirname "$0")/../.."
checkout=$PWD
python=${1:-/usr/bin/python3}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$python" -m venv --system-site-packages "$scratch/venv"
# A build directory of its own, outside the checkout, so that the test leaves nothing behind.
PIP_NO_INDEX=1 VANTREL_PYTHON_BUILD=$scratch/cmake "$scratch/venv/bin/python" -m pip install -q \
  --no-build-isolation --no-deps ./python

cd "$scratch"
site=$("$scratch/venv/bin/python" -c "import sysconfig; print(sysconfig.get_path('purelib'))")
"$scratch/venv/bin/python" - "$site" <<'PYTHON'
import importlib.metadata
import os
import sys

import vantrel
import vantrel.testing

site = sys.argv[1]
package = os.path.dirname(vantrel.__file__)
assert package == os.path.join(site, "vantrel"), package
for name in ("py.typed", "_vantrel.pyi", "_testing.pyi", "_proto/EngineToClientMessage_pb2.pyi"):
    assert os.path.isfile(os.path.join(package, name)), name
# The version pip installed under is the library's own.
assert importlib.metadata.version("vantrel") == vantrel.__version__, vantrel.__version__
print("installed vantrel", vantrel.__version__, "in", package)
PYTHON

# The sweep command, its first line naming the environment's interpreter.
[ "$(head -1 "$scratch/venv/bin/vantrel-sweep")" = "#!$scratch/venv/bin/python" ]
"$scratch/venv/bin/vantrel-sweep" --help | grep -q '^usage: vantrel-sweep '

# A user's type check of the example, with nothing on the path but the installed package: no stubs
# of the protobuf runtime (Debian has none), no MYPYPATH.
"$scratch/venv/bin/python" -m mypy --strict --cache-dir "$scratch/mypy-cache" "$checkout/python/examples/demo.py"
