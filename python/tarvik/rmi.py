"""RMI, the remote motion interface: commands, instructions and their replies.

The names of the native ``rmi`` submodule, the same objects, so that
``import tarvik.rmi`` and ``from tarvik.rmi import ...`` work as well as
``from tarvik import rmi``.
"""

from ._forward import forward

__all__ = forward(globals(), "rmi")
del forward
