"""Builds and installs the package from a source checkout of the project:

    python3 -m pip install --no-build-isolation ./python

The extension modules, the message classes and their stubs come from the project's CMake build (the
target vantrel_python), run here in python/build/cmake, or in the directory that VANTREL_PYTHON_BUILD
names (an existing build directory of the project is reused); setuptools works next to it. Nothing is
fetched: the build needs the Debian packages of scripts/deps.sh.
"""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
if not os.path.isfile(os.path.join(SOURCE, "CMakeLists.txt")):
    raise SystemExit("setup.py builds from a source checkout: %s has no CMakeLists.txt" % SOURCE)


CMAKE_BUILD = os.path.abspath(os.environ.get("VANTREL_PYTHON_BUILD") or os.path.join(HERE, "build", "cmake"))
SETUPTOOLS_WORK = os.path.join(CMAKE_BUILD, "setuptools")
os.makedirs(SETUPTOOLS_WORK, exist_ok=True)


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as cmake_lists:
        return re.search(r"project\(VantrelSDK VERSION ([0-9.]+)", cmake_lists.read()).group(1)


class CMakeBuild(build_ext):
    """Builds the package with CMake and copies what the build made next to the Python sources."""

    def run(self):
        build = CMAKE_BUILD
        environment = dict(os.environ, CCACHE_BASEDIR=SOURCE)
        # A build directory that exists keeps its configuration; a new one builds the package only.
        if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
            subprocess.check_call(["cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                                   "-DVANTREL_PYTHON=ON", "-DVANTREL_BUILD_TESTS=OFF",
                                   "-DPython3_EXECUTABLE=" + sys.executable], env=environment)
        subprocess.check_call(["cmake", "--build", build, "--target", "vantrel_python",
                               "-j%d" % (os.cpu_count() or 1)], env=environment)
        built = os.path.join(build, "python", "vantrel")
        target = os.path.join(os.path.abspath(self.build_lib), "vantrel")
        # The package's own .py files come through build_py; the rest is the build's.
        for directory, _, files in os.walk(built):
            relative = os.path.relpath(directory, built)
            os.makedirs(os.path.join(target, relative), exist_ok=True)
            for name in files:
                if relative == "." and name.endswith(".py"):
                    continue
                shutil.copy2(os.path.join(directory, name), os.path.join(target, relative, name))


setup(
    name="vantrel",
    version=project_version(),
    description="Drive a Vantrel simulation engine from Python",
    packages=["vantrel"],
    package_data={"vantrel": ["py.typed", "*.pyi"]},
    # One entry that stands for everything CMake builds, so that the wheel is marked for this
    # platform and this interpreter.
    ext_modules=[Extension("vantrel._vantrel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["protobuf", "numpy"],
    # vantrel.sweep and the vantrel-sweep command (Debian: python3-distributed python3-dask
    # python3-pandas python3-matplotlib).
    extras_require={"sweep": ["distributed", "dask", "cloudpickle", "pandas", "matplotlib"]},
    scripts=["bin/vantrel-sweep"],
    zip_safe=False,
    options={"build": {"build_base": os.path.join(SETUPTOOLS_WORK, "build")},
             "egg_info": {"egg_base": SETUPTOOLS_WORK}},
)
