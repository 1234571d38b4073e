"""Builds the extension module through the repository's CMake build, so that
the package holds the same library as the program. Needs cmake, a C++20
compiler, pybind11 and Python's headers (Debian: cmake g++ pybind11-dev
python3-dev); nothing is fetched."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

TOP = pathlib.Path(__file__).resolve().parent.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        # A build tree configured already (build/tests) gives its module, so
        # that installing after a build compiles nothing again.
        given = os.environ.get("ISOTREE_BUILD_DIR")
        build = pathlib.Path(given).resolve() if given else (
            pathlib.Path(self.build_temp).resolve() / "cmake")
        configure = ["cmake", "-S", str(TOP), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DISOTREE_BUILD_TESTS=OFF", "-DISOTREE_BUILD_PYTHON=ON",
                     f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if not given:
            subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", str(build), "--target", "_isotree", "--parallel",
                               str(os.cpu_count() or 1)])
        built = next((build / "python/package/isotree").glob("_isotree*" + target.suffix))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[Extension("isotree._isotree", sources=[])], cmdclass={"build_ext": CMakeBuild})
