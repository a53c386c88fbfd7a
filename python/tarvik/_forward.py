"""What the modules behind ``import tarvik.hmi`` and its siblings are made of."""

from . import _tarvik_core


def forward(namespace: dict, name: str) -> list:
    """Puts every name of the native submodule `name` into `namespace`, the
    same objects, and returns the submodule's ``__all__`` (a copy)."""
    native = getattr(_tarvik_core, name)
    namespace.update((attr, getattr(native, attr)) for attr in native.__all__)
    return list(native.__all__)
