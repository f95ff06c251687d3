"""Builds the Python package zorvat with the project's own CMake.

`pip install .` runs this in an isolated environment holding the build
requirements of pyproject.toml (setuptools, pybind11, CMake), fetched from
PyPI. `pip install --no-build-isolation .` runs it with whatever setuptools,
CMake and pybind11 are installed, and downloads nothing. The extension
module is configured and built by python/CMakeLists.txt (the library, then
the module), for the interpreter that runs pip, and copied into the wheel
beside the package's Python files.

pip shows the build's progress (each step, then CMake's percentages) with
`pip install -v .`. Set CMAKE_BUILD_PARALLEL_LEVEL to choose the number of
build jobs (8 by default), and CMAKE_ARGS to pass more options to the
configure step.
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# Everything the build writes goes here, not into build/, which is the
# CMake build folder of the C++ project.
BUILD = ROOT / "build-python"


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(Zorvat\s+VERSION\s+([0-9.]+)", text).group(1)


def say(text):
    print(f"zorvat: {text}", file=sys.stderr, flush=True)


def missing(what, fix):
    """Ends the build with a message that names the interpreter and the fix."""
    sys.exit(f"zorvat: cannot build for {sys.executable}: {what}.\n{fix}\n"
             "Online, `pip install .` fetches the build requirements itself; offline, install them "
             "from the system (Debian: cmake, pybind11-dev, python3-dev) and run "
             "`pip install --no-build-isolation .`.")


def cmake():
    """The cmake to run: the one of the build environment (the PyPI package
    puts it beside the interpreter), else the first on PATH."""
    beside = pathlib.Path(sys.executable).parent / "cmake"
    found = str(beside) if beside.exists() else shutil.which("cmake")
    if not found:
        missing("no cmake found", f"Install CMake 3.25 or later: `{sys.executable} -m pip install cmake`.")
    return found


def pybind11_args():
    """-Dpybind11_DIR for the pybind11 this interpreter imports, if any;
    without one, CMake looks for the system's (Debian's pybind11-dev)."""
    try:
        import pybind11
    except ImportError:
        return []
    return [f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"]


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake_build = BUILD / f"cmake-{sys.implementation.cache_tag}"
        configure = [
            cmake(), "-S", str(ROOT), "-B", str(cmake_build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DZORVAT_PYTHON_REQUIRED=ON",
            "-DZORVAT_BUILD_TESTS=OFF", "-DZORVAT_BUILD_EXAMPLES=OFF",
            "-DZORVAT_BUILD_BENCHMARKS=OFF", "-DZORVAT_BUILD_FUZZ=OFF",
            *pybind11_args(),
            *shlex.split(os.environ.get("CMAKE_ARGS", "")),
        ]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "8")
        say(f"configuring the extension module for {sys.executable} in {cmake_build}")
        if subprocess.run(configure).returncode != 0:
            missing("the CMake configure step failed", "Its last lines above say what it lacks.")
        say(f"compiling the library and the module with {jobs} jobs (about half a minute)")
        subprocess.run([configure[0], "--build", str(cmake_build), "--target", "zorvat_python", "-j", jobs],
                       check=True)
        say("built; copying the module into the wheel")
        built = next((cmake_build / "python" / "zorvat").glob("_zorvat*" + (".pyd" if os.name == "nt" else ".so")))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


BUILD.mkdir(exist_ok=True)
setup(
    version=version(),
    package_dir={"": "python"},
    packages=["zorvat"],
    package_data={"zorvat": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("zorvat._zorvat", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "build": {"build_base": str(BUILD)},
        "egg_info": {"egg_base": str(BUILD)},
    },
    zip_safe=False,
)
