"""Builds the C++ unit tests (codecs, platform layer, cells, channels) with
CMake and runs them with ctest; a failing native case fails this test.

CMake and Ninja come from the test extra (`pip install '.[test]'`), so they
are looked up beside the interpreter first: the tests may run from a virtual
environment that is not activated."""

import fcntl
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "native-tests"
INSTALL_HINT = "install the package with its test extra: pip install '.[test]'"


def _tool(name):
    """The tool from this interpreter's environment, else from PATH."""
    for directory in (sysconfig.get_path("scripts"), os.path.dirname(sys.executable)):
        candidate = pathlib.Path(directory) / name
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    return shutil.which(name)


def _cxx_compiler():
    for name in (os.environ.get("CXX"), "c++", "g++", "clang++"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


def _run(cmd, **kw):
    return subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, **kw)


@pytest.mark.timeout(900)
def test_native_unit_tests():
    cmake = _tool("cmake")
    if cmake is None:
        pytest.fail(f"CMake is needed to build the native unit tests; {INSTALL_HINT}")
    ctest = str(pathlib.Path(cmake).with_name("ctest"))
    if not os.access(ctest, os.X_OK):
        ctest = _tool("ctest")
    if _cxx_compiler() is None:
        pytest.fail("a C++20 compiler is needed to build the native unit tests (for example g++ 12 or newer: "
                    "apt install g++), then run the tests again")
    configure_cmd = [
        cmake, "-S", str(ROOT), "-B", str(BUILD),
        "-DTARVIK_EXTENSION=OFF", "-DTARVIK_NATIVE_TESTS=ON",
        "-DCMAKE_BUILD_TYPE=Debug",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    # Runs of the suite at the same time share the build directory: one
    # builds and tests at a time.
    BUILD.parent.mkdir(parents=True, exist_ok=True)
    with open(BUILD.parent / "native-tests.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _build_and_run(cmake, ctest, configure_cmd)


def _build_and_run(cmake, ctest, configure_cmd):
    ninja = _tool("ninja")
    if ninja and not (BUILD / "CMakeCache.txt").exists():
        configure_cmd += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    configure = _run(configure_cmd)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    jobs = str(max(1, min(4, os.cpu_count() or 1)))
    build = _run([cmake, "--build", str(BUILD), "-j", jobs])
    assert build.returncode == 0, build.stdout[-8000:] + build.stderr[-8000:]
    test = _run([ctest, "--test-dir", str(BUILD), "--output-on-failure", "-j", jobs], timeout=600)
    assert test.returncode == 0, test.stdout[-12000:] + test.stderr[-4000:]
