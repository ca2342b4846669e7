"""Builds the native module: in the source tree with the project's own CMake
build (the folder above this one), so that it is the same library the
commands are made of, linked in; or, with SUNRAS_SYSTEM_LIBRARY=1 or where
there is no source tree above (a distribution's build), against an installed
libsunras found through pkg-config (PKG_CONFIG_PATH for another prefix)."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
SYSTEM = os.environ.get("SUNRAS_SYSTEM_LIBRARY") == "1" or not (ROOT / "CMakeLists.txt").exists()


def pkg_config(option: str) -> list:
    try:
        result = subprocess.run(["pkg-config", option, "sunras"], check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise SystemExit(f"libsunras was not found through pkg-config (set PKG_CONFIG_PATH): {error}") from error
    return result.stdout.split()


class SunrasBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        if SYSTEM:
            self.build_against_installed(ext)
        else:
            self.build_with_cmake(ext)

    def build_against_installed(self, ext: Extension) -> None:
        import pybind11

        cflags = pkg_config("--cflags")
        libs = pkg_config("--libs")
        lib_dirs = [flag[2:] for flag in libs if flag.startswith("-L")]
        ext.sources = [str(HERE / "src" / "_sunras.cpp")]
        ext.include_dirs = [pybind11.get_include()] + [flag[2:] for flag in cflags if flag.startswith("-I")]
        ext.extra_compile_args = ["-std=c++20"] + [flag for flag in cflags if not flag.startswith("-I")]
        ext.library_dirs = lib_dirs
        ext.libraries = [flag[2:] for flag in libs if flag.startswith("-l")]
        # A prefix the loader does not search is built into the module.
        ext.runtime_library_dirs = [d for d in lib_dirs if d not in ("/usr/lib", "/usr/lib64") and not d.startswith("/usr/lib/")]
        # Built anew: a module left by a build in the source tree (linked
        # with the library inside it) is no module of the installed one.
        self.force = True
        super().build_extension(ext)

    def build_with_cmake(self, ext: Extension) -> None:
        import pybind11

        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(
            [
                "cmake", "-S", str(ROOT), "-B", str(build),
                "-DCMAKE_BUILD_TYPE=Release",
                "-DSUNRAS_PYTHON=ON",
                "-DSUNRAS_BUILD_TESTS=OFF",
                f"-DPython_EXECUTABLE={sys.executable}",
                f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            ],
            check=True,
        )
        jobs = str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "_sunras", "--parallel", jobs], check=True)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        built = build / "python" / "sunras" / target.name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[Extension("sunras._sunras", sources=[])], cmdclass={"build_ext": SunrasBuild})
