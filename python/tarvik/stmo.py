"""Stream Motion: real-time joint streaming paced by the controller.

The names of the native ``stmo`` submodule, the same objects, so that
``import tarvik.stmo`` and ``from tarvik.stmo import ...`` work as well as
``from tarvik import stmo``.
"""

from ._forward import forward

__all__ = forward(globals(), "stmo")
del forward
