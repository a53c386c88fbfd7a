"""SNPX HMI: registers, I/O ports, commands and ASG variables.

The names of the native ``hmi`` submodule, the same objects, so that
``import tarvik.hmi`` and ``from tarvik.hmi import ...`` work as well as
``from tarvik import hmi``.
"""

from ._forward import forward

__all__ = forward(globals(), "hmi")
del forward
