"""HSPO, high-speed position output: the broker and one receiver per controller.

The names of the native ``hspo`` submodule, the same objects, so that
``import tarvik.hspo`` and ``from tarvik.hspo import ...`` work as well as
``from tarvik import hspo``.
"""

from ._forward import forward

__all__ = forward(globals(), "hspo")
del forward
