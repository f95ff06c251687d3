"""Builds the Python package zorvat with the project's own CMake.

`pip install --no-build-isolation .` runs this with whatever setuptools,
CMake, pybind11 and NumPy are installed; nothing is downloaded. The
extension module is configured and built by python/CMakeLists.txt (the
library, then the module), for the interpreter that runs pip, and copied
into the wheel beside the package's Python files.

Set CMAKE_BUILD_PARALLEL_LEVEL to choose the number of build jobs (8 by
default), and CMAKE_ARGS to pass more options to the configure step.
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


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake_build = BUILD / f"cmake-{sys.implementation.cache_tag}"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(cmake_build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DZORVAT_PYTHON_REQUIRED=ON",
            "-DZORVAT_BUILD_TESTS=OFF", "-DZORVAT_BUILD_EXAMPLES=OFF",
            "-DZORVAT_BUILD_BENCHMARKS=OFF", "-DZORVAT_BUILD_FUZZ=OFF",
            *shlex.split(os.environ.get("CMAKE_ARGS", "")),
        ]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "8")
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(cmake_build), "--target", "zorvat_python", "-j", jobs],
                       check=True)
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
