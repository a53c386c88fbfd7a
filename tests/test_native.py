"""Builds the C++ unit tests (codecs, platform layer, cells, channels) with
CMake and runs them with ctest; a failing native case fails this test."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "native-tests"


def _run(cmd, **kw):
    return subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, **kw)


@pytest.mark.timeout(900)
def test_native_unit_tests():
    if shutil.which("cmake") is None:
        pytest.fail("cmake is needed to build the native tests")
    configure = _run(
        [
            "cmake", "-S", str(ROOT), "-B", str(BUILD),
            "-DTARVIK_EXTENSION=OFF", "-DTARVIK_NATIVE_TESTS=ON",
            "-DCMAKE_BUILD_TYPE=Debug",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
    )
    assert configure.returncode == 0, configure.stdout + configure.stderr
    jobs = str(max(1, min(4, os.cpu_count() or 1)))
    build = _run(["cmake", "--build", str(BUILD), "-j", jobs])
    assert build.returncode == 0, build.stdout[-8000:] + build.stderr[-8000:]
    test = _run(["ctest", "--test-dir", str(BUILD), "--output-on-failure", "-j", jobs], timeout=600)
    assert test.returncode == 0, test.stdout[-12000:] + test.stderr[-4000:]
