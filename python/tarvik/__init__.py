"""Monitor and command FANUC robot controllers from Python.

The native core lives in :mod:`tarvik._tarvik_core`; its submodules ``hmi``,
``rmi``, ``stmo`` and ``hspo`` hold the drivers of the controller services.
"""

from . import _tarvik_core
from ._tarvik_core import JointFormat, JointTemplate, JointType, ThreadConfig

# The modules `import tarvik.rmi` finds (tarvik/rmi.py and its siblings) are
# loaded here, once, so that the package's attributes can stay the native
# submodules: `tarvik.rmi is tarvik._tarvik_core.rmi`, however it was imported.
from . import hmi, rmi, stmo, hspo  # noqa: E402,F811 (rebound just below)

hmi = _tarvik_core.hmi
rmi = _tarvik_core.rmi
stmo = _tarvik_core.stmo
hspo = _tarvik_core.hspo

__all__ = ["hmi", "rmi", "stmo", "hspo", "ThreadConfig", "JointTemplate", "JointFormat", "JointType"]
