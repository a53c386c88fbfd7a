"""The process-wide logger as a user sees it: filter and colour from the
environment, one line per record on standard error. A runner thread given an
impossible CPU produces a real record ("Failed to configure thread
scheduling") without any controller."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) (tarvik(::\w+)*)\] (.*)$")

SCRIPT = """
from tarvik import _tarvik_core as c
c.hspo.initialize_broker("{ip}:0", c.ThreadConfig({config}))
c.hspo.destroy_broker(True)
"""


def run(ip, config="cpu_affinity=1 << 20", **env_overrides):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIK_LOG")}
    env.update(env_overrides)
    code = textwrap.dedent(SCRIPT.format(ip=ip, config=config))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stderr.splitlines()


def test_default_filter_passes_errors_in_the_exact_format(loopback_ip):
    lines = run(loopback_ip)
    errors = [m for m in map(LINE.match, lines) if m and m.group(1) == "ERROR"]
    assert [m.group(2) for m in errors] == ["tarvik::thread_util"]
    assert errors[0].group(4).startswith("Failed to configure thread scheduling: ")
    # Nothing below ERROR, and no stray output.
    assert all(LINE.match(line) for line in lines), lines
    assert all(LINE.match(line).group(1) == "ERROR" for line in lines)


@pytest.mark.parametrize(
    "spec, wanted, unwanted",
    [
        ("off", set(), {"tarvik::thread_util"}),
        ("tarvik::hspo=info", {"tarvik::hspo"}, {"tarvik::thread_util"}),
        ("error,tarvik::hspo=info", {"tarvik::hspo", "tarvik::thread_util"}, set()),
        ("tarvik::thread_util", {"tarvik::thread_util"}, {"tarvik::hspo"}),
        ("info/scheduling", {"tarvik::thread_util"}, {"tarvik::hspo"}),
    ],
)
def test_filter_from_the_environment(loopback_ip, spec, wanted, unwanted):
    targets = {m.group(2) for m in map(LINE.match, run(loopback_ip, TARVIK_LOG=spec)) if m}
    assert wanted <= targets
    assert not (unwanted & targets)


@pytest.mark.parametrize("style, coloured", [("always", True), ("never", False), ("auto", False), ("junk", False)])
def test_colour_style(loopback_ip, style, coloured):
    # Standard error is a pipe here, so "auto" (and anything unknown) stays plain.
    text = "\n".join(run(loopback_ip, TARVIK_LOG_STYLE=style))
    assert ("\x1b[" in text) == coloured
    assert "Failed to configure thread scheduling" in text


def test_a_config_the_system_accepts_logs_nothing(loopback_ip):
    # Pinning to a CPU this process may use is always allowed: the thread runs configured.
    cpu = min(os.sched_getaffinity(0))
    assert run(loopback_ip, config=f"cpu_affinity={cpu}", TARVIK_LOG="tarvik::thread_util=trace") == []
