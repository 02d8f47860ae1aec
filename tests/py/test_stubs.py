"""The shipped type stubs match the extension's runtime signatures."""

import ast
import inspect
import pathlib

import pytest

import velkdb
from velkdb import _lib

PACKAGE = pathlib.Path(velkdb.__file__).parent
P = inspect.Parameter


def _stub(name):
    return ast.parse((PACKAGE / name).read_text())


def _params(fn):
    """(name, kind, default) of a stub function's parameters, as inspect gives them."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [P.empty] * (len(positional) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    out = []
    for i, arg in enumerate(positional):
        kind = P.POSITIONAL_ONLY if i < len(a.posonlyargs) else P.POSITIONAL_OR_KEYWORD
        out.append((arg.arg, kind, defaults[i]))
    if a.vararg:
        out.append((a.vararg.arg, P.VAR_POSITIONAL, P.empty))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, P.KEYWORD_ONLY, P.empty if d is None else ast.literal_eval(d)))
    if a.kwarg:
        out.append((a.kwarg.arg, P.VAR_KEYWORD, P.empty))
    return out


def _runtime_params(obj):
    return [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]


def _stub_classes():
    return {node.name: node for node in _stub("_lib.pyi").body if isinstance(node, ast.ClassDef)}


def _all_of(tree):
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets):
            return ast.literal_eval(node.value)
    raise AssertionError("stub has no __all__")


def test_stubs_and_marker_ship_with_the_package():
    assert (PACKAGE / "py.typed").is_file()
    assert _all_of(_stub("_lib.pyi")) == _lib.__all__
    assert _all_of(_stub("__init__.pyi")) == velkdb.__all__
    # The package stub re-exports every public name under its own name.
    reexported = {
        alias.asname
        for node in _stub("__init__.pyi").body
        if isinstance(node, ast.ImportFrom) and node.module == "velkdb._lib"
        for alias in node.names
    }
    assert reexported == set(velkdb.__all__)
    assert set(_stub_classes()) == {n for n in _lib.__all__ if isinstance(getattr(_lib, n), type)}


@pytest.mark.parametrize("cls", [_lib.Client, _lib.QueryResult], ids=lambda c: c.__name__)
def test_every_public_member_has_a_matching_stub(cls):
    stub = _stub_classes()[cls.__name__]
    functions = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
    properties = {
        name
        for name, fn in functions.items()
        if any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list)
    }
    runtime = {name for name in vars(cls) if not name.startswith("_")}
    assert {n for n in functions if not n.startswith("_")} == runtime
    for name in sorted(runtime):
        member = inspect.getattr_static(cls, name)
        if name in properties:
            assert inspect.isgetsetdescriptor(member), name
            continue
        assert _params(functions[name]) == _runtime_params(member), name
    for dunder in {n for n in functions if n.startswith("__") and n != "__new__"}:
        assert hasattr(cls, dunder), dunder
    if "__new__" in functions:
        # The class's own signature is the constructor's, less `cls`.
        assert _params(functions["__new__"])[1:] == _runtime_params(cls)
