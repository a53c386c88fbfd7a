"""The module frame: registration order, bare submodules, re-import."""

import subprocess
import sys
import textwrap

import pytest

import tarvik._tarvik_core as core


def test_top_level_all_in_registration_order():
    assert core.__all__ == [
        "hmi", "stmo", "hspo", "rmi", "ThreadConfig", "JointTemplate", "JointFormat", "JointType",
    ]
    for name in core.__all__:
        assert hasattr(core, name)


def test_submodules_have_bare_names_and_are_not_importable():
    for name in ("hmi", "stmo", "hspo", "rmi"):
        sub = getattr(core, name)
        assert sub.__name__ == name
        assert f"tarvik._tarvik_core.{name}" not in sys.modules
        assert name not in sys.modules or sys.modules[name] is not sub


def test_module_namespace_holds_only_our_names():
    dunder = {k for k in vars(core) if k.startswith("__")}
    assert "__nanobind_internals__" not in dunder
    assert core.__doc__ == ""


def _run(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, env=env)


def test_second_import_fails_on_the_logger():
    result = _run(
        """
        import importlib, sys
        import tarvik._tarvik_core
        del sys.modules["tarvik._tarvik_core"]
        try:
            importlib.import_module("tarvik._tarvik_core")
        except RuntimeError as e:
            print(str(e))
        else:
            print("imported twice")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "Failed to initialize logging: "
        "attempted to set a logger after the logging system was already initialized"
    )


@pytest.mark.parametrize("name", ["hmi", "rmi", "stmo", "hspo"])
def test_import_forms_reach_the_native_submodules_names(name):
    # A fresh interpreter whose first import is the dotted one, as a user types it.
    result = _run(
        f"""
        import sys
        import tarvik.{name}
        import tarvik._tarvik_core as core

        native = core.{name}
        module = sys.modules["tarvik.{name}"]
        assert module is not native and module.__name__ == "tarvik.{name}"
        assert module.__all__ == native.__all__
        assert all(getattr(module, n) is getattr(native, n) for n in native.__all__)
        star = {{}}
        exec("from tarvik.{name} import *", star)
        del star["__builtins__"]
        assert star.keys() == set(native.__all__)
        assert all(v is getattr(native, n) for n, v in star.items())

        # The package's attribute stays the native submodule, bare name and all.
        from tarvik import {name} as attr
        assert attr is tarvik.{name} is native and native.__name__ == "{name}"
        assert not [k for k in sys.modules if k.startswith("tarvik._tarvik_core.")]
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_classes_report_builtins_as_module():
    for cls in (core.ThreadConfig, core.JointTemplate, core.JointFormat, core.JointType):
        assert cls.__module__ == "builtins"
        assert repr(cls) == f"<class '{cls.__name__}'>"


def test_an_error_survives_a_driver_dropped_while_it_is_raised():
    # In a fresh process the first release of the interpreter lock can happen
    # in the destructor of a temporary driver, while its TypeError is pending.
    result = _run(
        """
        import tarvik._tarvik_core as c
        try:
            c.hmi.HmiDriver("127.0.0.1").is_connected(1)
        except TypeError as e:
            print("TypeError:", e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "TypeError: is_connected() takes at most 0 arguments (1 given)"
