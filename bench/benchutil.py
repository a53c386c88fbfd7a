"""What the benchmarks share: CPU time, percentiles and thread placement.

Every benchmark reports, for the driver and for its baseline alike, the CPU
time per operation (the whole process: caller threads and network threads),
percentiles only where the samples carry them, and where each thread ran.
"""
from __future__ import annotations

import os
import pathlib
import resource
import shutil
import subprocess
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parents[1]


def cpu_seconds() -> float:
    """CPU time of this process so far, every thread, user and system."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def pct(sorted_values, q: float):
    """The q-quantile (0..1) of already sorted values, nearest rank."""
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, int(round(q * len(sorted_values) + 0.5)) - 1))
    return sorted_values[i]


def percentiles(sorted_values) -> list[tuple[str, float]]:
    """p50 and p99, and p99.9 only from at least 100,000 samples (fewer put
    it among the few largest values)."""
    out = [("p50", pct(sorted_values, 0.50)), ("p99", pct(sorted_values, 0.99))]
    if len(sorted_values) >= 100_000:
        out.append(("p99.9", pct(sorted_values, 0.999)))
    return out


def format_percentiles(sorted_values, scale: float = 1.0, unit: str = "us") -> str:
    return " ".join(f"{name} {v * scale:.1f}" for name, v in percentiles(sorted_values)) + f" {unit}" + \
        f" (n={len(sorted_values)})"


def _cpus(mask) -> str:
    cpus = sorted(mask)
    if cpus == list(range(os.cpu_count() or 0)):
        return "any"
    runs, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            runs.append(f"{start}" if start == c else f"{start}-{c}")
            start = None
    return ",".join(runs)


def threads_of(pid: int | str = "self") -> list[tuple[int, str, int, str]]:
    """(tid, name, CPU it last ran on, CPUs allowed) of each thread of `pid`."""
    base = f"/proc/{pid}/task"
    out = []
    try:
        tids = sorted(int(t) for t in os.listdir(base))
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"{base}/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/{tid}/stat") as f:
                stat = f.read()
            last_cpu = int(stat[stat.rindex(")") + 2:].split()[36])
            allowed = _cpus(os.sched_getaffinity(tid))
        except (OSError, ValueError, IndexError):
            continue
        out.append((tid, name, last_cpu, allowed))
    return out


def placement(label: str, pids: dict[str, int | str] | None = None) -> str:
    """One line per process: each thread's name, last CPU and allowed CPUs."""
    pids = pids or {}
    lines = []
    for who, pid in [("this process", "self"), *pids.items()]:
        parts = [f"{name}@cpu{cpu}[{allowed}]" for _, name, cpu, allowed in threads_of(pid)]
        lines.append(f"    placement ({label}, {who}): " + " ".join(parts))
    return "\n".join(lines)


def load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs"


def _tool(name):
    """The tool from this interpreter's environment, else from PATH."""
    for directory in (sysconfig.get_path("scripts"), os.path.dirname(sys.executable)):
        candidate = pathlib.Path(directory) / name
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    return shutil.which(name)


def native_program(name, source_text, required=True):
    """Builds a native timing program linked with the Python-free library.
    Without CMake or a compiler: stops the bench when `required`, else None
    (the native part is then left out)."""
    build = ROOT / "build" / "bench-native"
    exe = build / name
    cmake = _tool("cmake")
    cxx = os.environ.get("CXX") or shutil.which("c++")
    if cmake is None or cxx is None:
        if required:
            raise SystemExit("CMake and a C++20 compiler are needed for the native part: pip install '.[test]'")
        return None
    if not (build / "CMakeCache.txt").exists():
        configure = [cmake, "-S", str(ROOT), "-B", str(build), "-DTARVIK_EXTENSION=OFF",
                     "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"]
        if _tool("ninja"):
            configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}"]
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(build), "--target", "tarvik_native", "-j", "4"], check=True,
                   stdout=subprocess.DEVNULL)
    source = build / f"{name}.cpp"
    source.write_text(source_text)
    subprocess.run([cxx, "-O2", "-std=c++20", "-I", str(ROOT / "src"), str(source),
                    str(build / "libtarvik_native.a"), "-pthread", "-o", str(exe)], check=True)
    return exe
