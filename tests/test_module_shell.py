"""The Python-facing surface: module, class, argument handling, conversions
and thread confinement."""

import collections
import gc
import importlib.metadata
import inspect
import pickle
import re
import sys
import threading
import weakref

import pytest

from conftest import noted, notes
from model import stacks_of
import veldra
from veldra import _native
from veldra._native import Veldra

class Boom(Exception):
    pass


class Joinable:
    """A weight that joins to itself; enough where no join is inspected."""

    def join(self, other):
        return self


def assert_fresh_type_error(exc, message):
    """A TypeError of its own: exactly that type and message, with no note,
    and neither caused by nor raised while handling another exception."""
    assert type(exc) is TypeError
    assert str(exc) == message
    assert notes(exc) == []
    assert exc.__cause__ is None and exc.__context__ is None


# --------------------------------------------------------------------------
# Module and class shell


def test_module_attributes():
    assert _native.__name__ == "veldra._native"
    assert _native.__all__ == ["Veldra", "__version__"]
    assert _native.__version__ == importlib.metadata.version("veldra")
    assert type(_native.__version__) is str
    assert _native.__doc__ == ""
    assert _native.Veldra is Veldra


def test_package_reexports():
    assert veldra.Veldra is Veldra
    assert veldra.__version__ == _native.__version__
    assert veldra.pop_paths is _native.pop_paths
    assert veldra.PanicException.__bases__ == (BaseException,)
    assert not issubclass(veldra.PanicException, Exception)


def test_class_identity():
    assert Veldra.__name__ == "Veldra"
    assert Veldra.__qualname__ == "Veldra"
    assert Veldra.__module__ == "veldra._native"
    assert repr(Veldra) == "<class 'veldra._native.Veldra'>"
    assert Veldra.__bases__ == (object,)
    assert Veldra.__text_signature__ == "()"
    assert Veldra.__doc__ == (
        "A persistent collection of weighted stack alternatives.\n\n"
        "Stacks are ordered bottom-to-top. Stack values must be immutable and\n"
        "hashable. Weights may be ``None`` or objects whose ``join(other)`` method is\n"
        "associative, commutative, and idempotent."
    )
    assert str(inspect.signature(Veldra)) == "()"


METHODS = [
    ("from_stack", "class", "($cls, stack, weight=None)",
     "Construct one bottom-to-top stack."),
    ("from_stacks", "class", "($cls, entries)",
     "Construct from ``(stack, weight)`` pairs."),
    ("from_unweighted", "class", "($cls, stacks)",
     "Construct unweighted stacks, represented by the shared weight ``None``."),
    ("with_stack", "instance", "($self, stack, weight=None)",
     "Return a new value containing the existing alternatives plus ``stack``."),
    ("merge", "instance", "($self, other)",
     "Merge another Veldra into this one."),
    ("merge_all", "class", "($cls, values)",
     "Merge an iterable of Veldra values."),
    ("push", "instance", "($self, value)",
     "Push ``value`` onto every represented stack."),
    ("pop", "no-arg", "($self)",
     "Pop one value, discarding empty alternatives."),
    ("popn", "instance", "($self, count)",
     "Pop ``count`` values, discarding alternatives that underflow."),
    ("top", "no-arg", "($self)",
     "Return the unique non-empty top value.\n\n"
     "Raises ``ValueError`` when the GSS is empty, has multiple possible tops,\n"
     "or also contains an empty-stack alternative."),
    ("tops", "no-arg", "($self)",
     "Return the distinct non-empty top values."),
    ("has_empty_stack", "no-arg", "($self)",
     "Return whether an empty-stack alternative is present."),
    ("retain_top", "instance", "($self, value)",
     "Retain alternatives whose top equals ``value`` without popping it."),
    ("retain_empty", "no-arg", "($self)",
     "Retain only empty-stack alternatives."),
    ("pop_top", "instance", "($self, value)",
     "Retain alternatives with matching top ``value`` and pop that top."),
    ("pop_branches", "no-arg", "($self)",
     "Return ``(top, remainder)`` pairs for every non-empty top branch."),
    ("joined_weight", "no-arg", "($self)",
     "Join every represented path weight.\n\n"
     "Raises ``ValueError`` when the GSS is empty. The returned weight may\n"
     "itself be ``None`` for an unweighted Veldra."),
    ("empty_weight", "no-arg", "($self)",
     "Return the joined weight of the empty stack.\n\n"
     "Raises ``ValueError`` when no empty-stack alternative exists. The\n"
     "returned weight may itself be ``None`` for an unweighted Veldra."),
    ("to_stacks", "instance", "($self, max_stacks=4096)",
     "Materialize extensional ``(stack, weight)`` pairs.\n\n"
     "Raises ``OverflowError`` instead of silently truncating when more than\n"
     "``max_stacks`` distinct stacks would be materialized."),
    ("is_empty", "no-arg", "($self)",
     "Return whether no alternatives are represented."),
    ("max_depth", "no-arg", "($self)",
     "Return the maximum represented stack depth."),
    ("_dump_structure", "no-arg", "($self)",
     "Return the internal shared graph as Python dictionaries and lists.\n\n"
     "This private diagnostic method exposes implementation details and may\n"
     "change without notice."),
    ("_dump_json", "instance", "($self, indent=2)",
     "Return the internal shared graph as JSON.\n\n"
     "Values that are not directly JSON serializable are represented with\n"
     "``repr``. This private diagnostic format may change without notice."),
]

NO_ARG = [name for name, kind, _, _ in METHODS if kind == "no-arg"]


@pytest.mark.parametrize("name,kind,signature,doc", METHODS, ids=[m[0] for m in METHODS])
def test_method_signature_and_doc(name, kind, signature, doc):
    descriptor = Veldra.__dict__[name]
    expected_type = "classmethod_descriptor" if kind == "class" else "method_descriptor"
    assert type(descriptor).__name__ == expected_type
    assert descriptor.__text_signature__ == signature
    assert descriptor.__doc__ == doc
    bound = getattr(Veldra() if kind != "class" else Veldra, name)
    assert bound.__text_signature__ == signature
    assert bound.__doc__ == doc
    # What a user sees through inspect: the receiver is hidden once bound.
    params = signature[1:-1].split(", ")[1:]
    assert str(inspect.signature(bound)) == "(" + ", ".join(params) + ")"


def test_methods_registered_in_table_order():
    names = {m[0] for m in METHODS}
    assert [k for k in Veldra.__dict__ if k in names] == [m[0] for m in METHODS]


def test_no_special_methods_beyond_new_repr_bool():
    v = Veldra()
    for dunder in ("__eq__", "__ne__", "__lt__", "__hash__", "__iter__", "__len__",
                   "__getitem__", "__contains__", "__reduce__", "__reduce_ex__",
                   "__getstate__", "__copy__", "__deepcopy__", "__init__"):
        assert dunder not in Veldra.__dict__, dunder
    for dunder in ("__new__", "__repr__", "__bool__"):
        assert dunder in Veldra.__dict__, dunder
    with pytest.raises(TypeError):
        len(v)
    with pytest.raises(TypeError):
        iter(v)
    with pytest.raises(TypeError):
        v < v  # noqa: B015
    with pytest.raises(TypeError):
        1 in v  # noqa: B015


@pytest.mark.parametrize("dump", [pickle.dumps, lambda v: pickle.dumps(v, protocol=0)],
                         ids=["pickle-default", "pickle-0"])
def test_not_picklable(dump):
    # A silent round trip to an empty value would lose data; refusing is right.
    with pytest.raises(TypeError):
        dump(Veldra.from_stack([1]))


def test_type_is_final():
    with pytest.raises(TypeError):
        class Sub(Veldra):
            pass
    assert not Veldra.__flags__ & (1 << 10)  # Py_TPFLAGS_BASETYPE


def test_no_instance_dict_or_weakrefs():
    v = Veldra()
    assert not hasattr(v, "__dict__")
    assert Veldra.__dictoffset__ == 0
    assert Veldra.__weakrefoffset__ == 0
    with pytest.raises(AttributeError):
        v.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(v)


def test_new_empty_value():
    v = Veldra()
    assert type(v) is Veldra
    assert v.is_empty() is True
    assert v.max_depth() == 0
    assert bool(v) is False
    assert v.has_empty_stack() is False
    assert repr(v) == "Veldra(is_empty=true, max_depth=0)"
    assert str(v) == repr(v)
    assert v.to_stacks() == []
    assert v.tops() == set()
    assert v.pop_branches() == []
    assert Veldra.__new__(Veldra).is_empty() is True


@pytest.mark.parametrize("make,text,truth", [
    (lambda: Veldra(), "Veldra(is_empty=true, max_depth=0)", False),
    (lambda: Veldra.from_stack([]), "Veldra(is_empty=false, max_depth=0)", True),
    (lambda: Veldra.from_stack([1, 2, 3]), "Veldra(is_empty=false, max_depth=3)", True),
    (lambda: Veldra.from_unweighted([[1], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]]),
     "Veldra(is_empty=false, max_depth=12)", True),
    (lambda: Veldra.from_stack([1]).pop().pop(), "Veldra(is_empty=true, max_depth=0)", False),
], ids=["new", "empty-stack", "depth3", "depth12", "popped-away"])
def test_repr_and_truth(make, text, truth):
    v = make()
    assert repr(v) == text
    assert bool(v) is truth
    assert v.is_empty() is (not truth)
    assert type(v.max_depth()) is int


def test_identity_equality_and_hash():
    v = Veldra.from_stack([1])
    assert v == v
    assert not (v != v)
    assert v != Veldra.from_stack([1])
    assert (v.push(2) == v.push(2)) is False
    assert Veldra() != Veldra()
    assert hash(v) == hash(v) == object.__hash__(v)
    d = {v: 1, Veldra.from_stack([1]): 2}
    assert len(d) == 2 and d[v] == 1


# --------------------------------------------------------------------------
# Argument parsing

PARSE_ERRORS = [
    (lambda v: Veldra(1), "Veldra.__new__() takes 0 positional arguments but 1 was given"),
    (lambda v: Veldra(1, 2), "Veldra.__new__() takes 0 positional arguments but 2 were given"),
    (lambda v: Veldra(x=1), "Veldra.__new__() got an unexpected keyword argument 'x'"),
    (lambda v: v.push(), "Veldra.push() missing 1 required positional argument: 'value'"),
    (lambda v: v.push(1, 2), "Veldra.push() takes 1 positional arguments but 2 were given"),
    (lambda v: v.push(value=1, other=2),
     "Veldra.push() got an unexpected keyword argument 'other'"),
    (lambda v: v.push(Value=1), "Veldra.push() got an unexpected keyword argument 'Value'"),
    (lambda v: v.push(1, value=1), "Veldra.push() got multiple values for argument 'value'"),
    (lambda v: Veldra.from_stack([1], None, 3),
     "Veldra.from_stack() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda v: Veldra.from_stack(), "Veldra.from_stack() missing 1 required positional argument: 'stack'"),
    (lambda v: Veldra.from_stack(weight=None),
     "Veldra.from_stack() missing 1 required positional argument: 'stack'"),
    (lambda v: Veldra.from_stack([1], None, weight=None),
     "Veldra.from_stack() got multiple values for argument 'weight'"),
    (lambda v: Veldra.from_stacks(), "Veldra.from_stacks() missing 1 required positional argument: 'entries'"),
    (lambda v: Veldra.from_stacks([], []),
     "Veldra.from_stacks() takes 1 positional arguments but 2 were given"),
    (lambda v: Veldra.from_stacks(stacks=[]),
     "Veldra.from_stacks() got an unexpected keyword argument 'stacks'"),
    (lambda v: Veldra.from_unweighted(),
     "Veldra.from_unweighted() missing 1 required positional argument: 'stacks'"),
    (lambda v: Veldra.from_unweighted([], x=1),
     "Veldra.from_unweighted() got an unexpected keyword argument 'x'"),
    (lambda v: v.with_stack(), "Veldra.with_stack() missing 1 required positional argument: 'stack'"),
    (lambda v: v.with_stack([1], None, None),
     "Veldra.with_stack() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda v: v.merge(), "Veldra.merge() missing 1 required positional argument: 'other'"),
    (lambda v: v.merge(v, v), "Veldra.merge() takes 1 positional arguments but 2 were given"),
    (lambda v: v.merge(v, other=v), "Veldra.merge() got multiple values for argument 'other'"),
    (lambda v: Veldra.merge_all(), "Veldra.merge_all() missing 1 required positional argument: 'values'"),
    (lambda v: Veldra.merge_all([], []),
     "Veldra.merge_all() takes 1 positional arguments but 2 were given"),
    (lambda v: v.popn(), "Veldra.popn() missing 1 required positional argument: 'count'"),
    (lambda v: v.popn(1, count=1), "Veldra.popn() got multiple values for argument 'count'"),
    (lambda v: v.popn(n=1), "Veldra.popn() got an unexpected keyword argument 'n'"),
    (lambda v: v.retain_top(), "Veldra.retain_top() missing 1 required positional argument: 'value'"),
    (lambda v: v.pop_top(1, 2), "Veldra.pop_top() takes 1 positional arguments but 2 were given"),
    (lambda v: v.to_stacks(1, 2),
     "Veldra.to_stacks() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda v: v.to_stacks(limit=3), "Veldra.to_stacks() got an unexpected keyword argument 'limit'"),
    (lambda v: v.to_stacks(5, max_stacks=5),
     "Veldra.to_stacks() got multiple values for argument 'max_stacks'"),
    (lambda v: v._dump_json(2, 3),
     "Veldra._dump_json() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda v: v._dump_json(ident=2), "Veldra._dump_json() got an unexpected keyword argument 'ident'"),
]


@pytest.mark.parametrize("call,message", PARSE_ERRORS, ids=[m for _, m in PARSE_ERRORS])
def test_argument_parsing_errors(call, message):
    v = Veldra.from_stack([1])
    with pytest.raises(TypeError) as e:
        call(v)
    assert str(e.value) == message
    assert notes(e.value) == []


@pytest.mark.parametrize("call", [
    lambda v: Veldra.from_stack(stack=[1], weight=None),
    lambda v: Veldra.from_stack(weight=Joinable(), stack=[1]),
    lambda v: Veldra.from_stacks(entries=[([1], None)]),
    lambda v: Veldra.from_unweighted(stacks=[[1]]),
    lambda v: v.with_stack(stack=[2], weight=None),
    lambda v: v.merge(other=v),
    lambda v: Veldra.merge_all(values=[v]),
    lambda v: v.push(value=2),
    lambda v: v.popn(count=1),
    lambda v: v.retain_top(value=1),
    lambda v: v.pop_top(value=1),
    lambda v: v.to_stacks(max_stacks=10),
    lambda v: v._dump_json(indent=0),
], ids=["from_stack", "from_stack-kw-order", "from_stacks", "from_unweighted", "with_stack",
        "merge", "merge_all", "push", "popn", "retain_top", "pop_top", "to_stacks", "_dump_json"])
def test_every_parameter_accepted_by_keyword(call):
    v = Veldra.from_stack([1])
    call(v)


def test_explicit_none_weight_same_as_omitted():
    assert stacks_of(Veldra.from_stack([1], weight=None)) == {(1,): None}
    assert stacks_of(Veldra.from_stack([1], None)) == {(1,): None}
    assert stacks_of(Veldra().with_stack([1], weight=None)) == {(1,): None}


@pytest.mark.parametrize("name", NO_ARG)
@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"x": 1}), ((None,), {})],
                         ids=["positional", "keyword", "none"])
def test_no_arg_methods_refuse_arguments(name, args, kwargs):
    v = Veldra.from_stack([1])
    with pytest.raises(TypeError, match=r"takes no (keyword )?arguments") as e:
        getattr(v, name)(*args, **kwargs)
    assert name in str(e.value)


# --------------------------------------------------------------------------
# Outer iterables

def failing_gen(items, err):
    yield from items
    raise err


@pytest.mark.parametrize("call,items", [
    (Veldra.from_stacks, [([1], None), ([2], None)]),
    (Veldra.from_unweighted, [[1], [2]]),
    (Veldra.merge_all, [Veldra.from_stack([1]), Veldra.from_stack([2])]),
], ids=["from_stacks", "from_unweighted", "merge_all"])
def test_outer_iteration_error_propagates_unchanged(call, items):
    err = Boom("generator failed")
    with pytest.raises(Boom) as e:
        call(failing_gen(items, err))
    assert e.value is err
    assert notes(e.value) == []
    assert e.value.__cause__ is None


@pytest.mark.parametrize("call", [Veldra.from_stacks, Veldra.from_unweighted, Veldra.merge_all],
                         ids=["from_stacks", "from_unweighted", "merge_all"])
@pytest.mark.parametrize("arg", [5, None], ids=["int", "None"])
def test_outer_not_iterable(call, arg):
    with pytest.raises(TypeError, match="not iterable"):
        call(arg)


def test_outer_accepts_any_iterable():
    pairs = [([1, 2], None), ([3], None)]
    assert stacks_of(Veldra.from_stacks(x for x in pairs)) == {(1, 2): None, (3,): None}
    assert stacks_of(Veldra.from_stacks(tuple(pairs))) == {(1, 2): None, (3,): None}
    assert stacks_of(Veldra.from_unweighted(iter([[1], [2]]))) == {(1,): None, (2,): None}
    assert stacks_of(Veldra.from_unweighted({(1, 2): 0})) == {(1, 2): None}
    vals = [Veldra.from_stack([1]), Veldra.from_stack([2])]
    assert stacks_of(Veldra.merge_all(v for v in vals)) == {(1,): None, (2,): None}
    assert stacks_of(Veldra.merge_all(tuple(vals))) == {(1,): None, (2,): None}


# --------------------------------------------------------------------------
# Hashing of stack values

class BadHash:
    def __init__(self, exc):
        self.exc = exc

    def __hash__(self):
        raise self.exc


HASH_CALLS = [
    ("from_stack", lambda x: Veldra.from_stack([1, x])),
    ("with_stack", lambda x: Veldra.from_stack([1]).with_stack([x, 2])),
    ("with_stack-empty", lambda x: Veldra().with_stack([x])),
    ("from_stacks", lambda x: Veldra.from_stacks([([1], None), ([2, x], None)])),
    ("from_unweighted", lambda x: Veldra.from_unweighted([[1], [x]])),
    ("push", lambda x: Veldra.from_stack([1]).push(x)),
    ("push-empty-gss", lambda x: Veldra().push(x)),
    ("retain_top", lambda x: Veldra.from_stack([1]).retain_top(x)),
    ("pop_top", lambda x: Veldra.from_stack([1]).pop_top(x)),
    ("pop_top-empty-gss", lambda x: Veldra().pop_top(x)),
]

UNHASHABLE = [
    lambda: [1],
    lambda: {},
    lambda: set(),
    lambda: (1, [2]),
    lambda: BadHash(ValueError("no hash")),
    lambda: BadHash(Boom("no hash")),
]


@pytest.mark.parametrize("name,call", HASH_CALLS, ids=[c[0] for c in HASH_CALLS])
@pytest.mark.parametrize("make", UNHASHABLE,
                         ids=["list", "dict", "set", "tuple-with-list", "hash-valueerror",
                              "hash-custom"])
def test_unhashable_values(name, call, make):
    with pytest.raises(TypeError) as e:
        call(make())
    assert_fresh_type_error(e.value, "stack values must be hashable")


class Shutdown(BaseException):
    pass


@pytest.mark.parametrize("name,call", HASH_CALLS, ids=[c[0] for c in HASH_CALLS])
@pytest.mark.parametrize("raised", [KeyboardInterrupt, MemoryError, SystemExit, Shutdown],
                         ids=lambda c: c.__name__)
def test_interrupts_and_memory_errors_from_hash_pass_unchanged(name, call, raised):
    # Not "unhashable": Ctrl-C or running out of memory while a value is
    # hashed says nothing about the value, and must not be lost.
    exc = raised("from __hash__")
    with pytest.raises(raised) as e:
        call(BadHash(exc))
    assert e.value is exc


def test_hash_computed_once_per_entry():
    calls = []

    class Counted:
        def __hash__(self):
            calls.append(self)
            return 42

    c = Counted()
    v = Veldra.from_stack([c, 1])
    assert len(calls) == 1
    w = v.push(2).pop().pop().merge(Veldra.from_stack([c]))
    w.to_stacks()  # (tops() is left out: putting values in a Python set hashes them)
    w.pop_branches()
    w._dump_structure()
    w.retain_top(c).pop_top(c)
    # retain_top and pop_top each take their argument in once; nothing else hashes.
    assert len(calls) == 4


def test_tuple_values_accepted():
    v = Veldra.from_stack([(1, 2), (3, (4, 5)), frozenset({1})])
    assert stacks_of(v) == {((1, 2), (3, (4, 5)), frozenset({1})): None}


# --------------------------------------------------------------------------
# Weights

class JoinProperty:
    def __init__(self, exc):
        self.exc = exc

    @property
    def join(self):
        raise self.exc


class MyAttributeError(AttributeError):
    pass


class GetattrJoin:
    def __getattr__(self, name):
        if name == "join":
            return lambda other: self
        raise AttributeError(name)


class NonCallableJoin:
    join = 5


WEIGHT_CALLS = [
    ("from_stack", lambda w: Veldra.from_stack([1], w)),
    ("from_stack-kw", lambda w: Veldra.from_stack(weight=w, stack=[1])),
    ("with_stack", lambda w: Veldra.from_stack([1]).with_stack([2], w)),
    ("from_stacks", lambda w: Veldra.from_stacks([([1], None), ([2], w)])),
]


@pytest.mark.parametrize("name,call", WEIGHT_CALLS, ids=[c[0] for c in WEIGHT_CALLS])
@pytest.mark.parametrize("make", [
    lambda: object(),
    lambda: 5,
    lambda: [1],
    lambda: JoinProperty(AttributeError("nope")),
    lambda: JoinProperty(MyAttributeError("nope")),
], ids=["object", "int", "list", "property-attributeerror", "property-attributeerror-subclass"])
def test_weight_without_join_refused(name, call, make):
    with pytest.raises(TypeError) as e:
        call(make())
    assert_fresh_type_error(e.value, "weights must be None or provide join(other)")


@pytest.mark.parametrize("name,call", WEIGHT_CALLS, ids=[c[0] for c in WEIGHT_CALLS])
def test_weight_lookup_error_propagates_unchanged(name, call):
    err = RuntimeError("join lookup exploded")
    with pytest.raises(RuntimeError) as e:
        call(JoinProperty(err))
    assert e.value is err
    assert notes(e.value) == []


@pytest.mark.parametrize("weight", [Joinable(), GetattrJoin(), NonCallableJoin(), "text"],
                         ids=["method", "getattr", "non-callable", "str-has-join"])
def test_weights_with_join_attribute_accepted(weight):
    v = Veldra.from_stack([1], weight)
    ((stack, w),) = v.to_stacks()
    assert stack == [1] and w is weight
    assert v.joined_weight() is weight
    assert Veldra.from_stacks([([1], weight), ([2], weight)]).joined_weight() is weight


def test_non_callable_join_fails_when_first_needed():
    a, b = NonCallableJoin(), NonCallableJoin()
    v = Veldra.from_stacks([([1], a), ([2], b)])  # different stacks: no join needed
    assert len(v.to_stacks()) == 2
    with pytest.raises(TypeError, match="not callable"):
        Veldra.from_stacks([([1], a), ([1], b)])
    with pytest.raises(TypeError, match="not callable"):
        v.joined_weight()
    with pytest.raises(TypeError, match="not callable"):
        Veldra.from_stack([1], a).with_stack([1], b)


@pytest.mark.parametrize("call,exc_type,message", [
    # the stack is converted and hashed before the weight is checked
    (lambda: Veldra.from_stack([[1]], object()), TypeError, "stack values must be hashable"),
    (lambda: Veldra.from_stack("ab", object()), TypeError, "Can't extract `str` to `Vec`"),
    (lambda: Veldra().with_stack([{}], 5), TypeError, "stack values must be hashable"),
    (lambda: Veldra.from_stacks([([[1]], object())]), TypeError, "stack values must be hashable"),
    (lambda: Veldra.from_stacks([("ab", object())]), TypeError, "Can't extract `str` to `Vec`"),
], ids=["from_stack-hash", "from_stack-str", "with_stack-hash", "from_stacks-hash",
        "from_stacks-str"])
def test_stack_checked_before_weight(call, exc_type, message):
    with pytest.raises(exc_type) as e:
        call()
    assert str(e.value) == message


# --------------------------------------------------------------------------
# merge / merge_all arguments

@pytest.mark.parametrize("other,message", [
    (5, "'int' object is not an instance of 'Veldra'"),
    ([], "'list' object is not an instance of 'Veldra'"),
    (Veldra, "'type' object is not an instance of 'Veldra'"),
], ids=["int", "list", "class"])
def test_merge_refuses_non_veldra(other, message):
    with pytest.raises(TypeError) as e:
        Veldra().merge(other)
    assert str(e.value) == message
    assert notes(e.value) == noted("other")


def test_merge_refuses_none():
    with pytest.raises(TypeError) as e:
        Veldra().merge(None)
    assert str(e.value).endswith("is not an instance of 'Veldra'")
    assert notes(e.value) == noted("other")


@pytest.mark.parametrize("items,message", [
    ([5], "'int' object is not an instance of 'Veldra'"),
    ([None], "'None' is not an instance of 'Veldra'"),
    (["Veldra"], "'str' object is not an instance of 'Veldra'"),
    (["v", 5], "'int' object is not an instance of 'Veldra'"),
    (["v", None, 5], "'None' is not an instance of 'Veldra'"),
], ids=["int", "None", "str", "after-good", "first-bad-wins"])
def test_merge_all_refuses_non_veldra_items(items, message):
    good = Veldra.from_stack([1])
    with pytest.raises(TypeError) as e:
        Veldra.merge_all([good if x == "v" else x for x in items])
    assert str(e.value) == message
    assert notes(e.value) == []


def test_merge_all_merges_nothing_before_all_items_are_checked(joins):
    w = joins.weights("a b")
    a = Veldra.from_stack([1], w.a)
    b = Veldra.from_stack([1], w.b)
    with pytest.raises(TypeError):
        Veldra.merge_all([a, b, 5])
    assert joins == []
    Veldra.merge_all([a, b])
    assert joins.calls() == [("a", "b")]


# --------------------------------------------------------------------------
# from_stacks entries

@pytest.mark.parametrize("entries,exc_type,message", [
    ([[1, 2]], TypeError, "'list' object is not an instance of 'tuple'"),
    ([([1], None), [[2], None]], TypeError, "'list' object is not an instance of 'tuple'"),
    ([5], TypeError, "'int' object is not an instance of 'tuple'"),
    ([([1],)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([()], ValueError, "expected tuple of length 2, but got tuple of length 0"),
    ([([1], None, None)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([("ab", None)], TypeError, "Can't extract `str` to `Vec`"),
    ([(5, None)], TypeError, "'int' object is not an instance of 'Sequence'"),
    ([(None, None)], TypeError, "'None' is not an instance of 'Sequence'"),
    ([([1], object())], TypeError, "weights must be None or provide join(other)"),
], ids=["list-entry", "list-second", "int-entry", "short", "empty-tuple", "long", "str-stack",
        "int-stack", "None-stack", "bad-weight"])
def test_from_stacks_entry_errors(entries, exc_type, message):
    with pytest.raises(exc_type) as e:
        Veldra.from_stacks(entries)
    assert type(e.value) is exc_type
    assert str(e.value) == message
    assert notes(e.value) == []


def test_from_stacks_none_entry():
    with pytest.raises(TypeError, match="is not an instance of 'tuple'$"):
        Veldra.from_stacks([None])


def test_from_stacks_tuple_subclass_entry():
    Pair = collections.namedtuple("Pair", "stack weight")
    assert stacks_of(Veldra.from_stacks([Pair([1, 2], None)])) == {(1, 2): None}


@pytest.mark.parametrize("entries,message", [
    # entry 1 converts, so the unhashable value of entry 2 is reported
    ([([1], None), ([[2]], None)], "stack values must be hashable"),
    # the bad weight of entry 1 comes before anything of entry 2
    ([([1], object()), ([[2]], None)], "weights must be None or provide join(other)"),
    ([([1], object()), "junk"], "weights must be None or provide join(other)"),
    ([([1], object()), ([1],)], "weights must be None or provide join(other)"),
    # an unhashable value in entry 1 comes before its own bad weight
    ([([[1]], object()), ([2], None)], "stack values must be hashable"),
    ([([[1]], None), [5]], "stack values must be hashable"),
], ids=["hash-in-second", "weight-first-then-hash", "weight-first-then-not-tuple",
        "weight-first-then-short", "hash-before-weight", "hash-first-then-not-tuple"])
def test_from_stacks_reports_entries_in_order(entries, message):
    with pytest.raises(Exception) as e:
        Veldra.from_stacks(entries)
    assert str(e.value) == message


def test_from_stacks_stops_fetching_after_bad_entry():
    fetched = []

    def entries():
        fetched.append(1)
        yield ([1], object())
        fetched.append(2)
        yield ([2], None)

    with pytest.raises(TypeError):
        Veldra.from_stacks(entries())
    assert fetched == [1]


def test_from_unweighted_refuses_str_items():
    with pytest.raises(TypeError) as e:
        Veldra.from_unweighted(["ab"])
    assert str(e.value) == "Can't extract `str` to `Vec`"
    assert notes(e.value) == []
    assert stacks_of(Veldra.from_unweighted([b"ab"])) == {(97, 98): None}


# --------------------------------------------------------------------------
# Thread confinement

PANIC_RE = re.compile(
    r"\Aassertion `left == right` failed: veldra::python::PyVeldra is unsendable, "
    r"but sent to another thread\n  left: ThreadId\((\d+)\)\n right: ThreadId\((\d+)\)\Z"
)


def on_thread(fn):
    """Run ``fn`` on a fresh thread; return (result, exception, caught_by_except_exception)."""
    out = {}

    def target():
        # Tracebacks are dropped here so that no frame (and no value it holds)
        # is released later on another thread.
        try:
            try:
                out["result"] = fn()
            except Exception as e:  # noqa: BLE001 - we check what is NOT caught here
                out["exception"] = e.with_traceback(None)
        except BaseException as e:  # noqa: BLE001
            out["base"] = e.with_traceback(None)

    t = threading.Thread(target=target)
    t.start()
    t.join()
    return out


def panic_ids(out):
    assert "exception" not in out, f"caught by except Exception: {out['exception']!r}"
    assert "result" not in out
    e = out["base"]
    assert isinstance(e, veldra.PanicException)
    m = PANIC_RE.match(str(e))
    assert m, str(e)
    return int(m.group(1)), int(m.group(2))


FOREIGN_USES = [
    ("repr", lambda v, mine: repr(v)),
    ("bool", lambda v, mine: bool(v)),
    ("is_empty", lambda v, mine: v.is_empty()),
    ("max_depth", lambda v, mine: v.max_depth()),
    ("has_empty_stack", lambda v, mine: v.has_empty_stack()),
    ("push", lambda v, mine: v.push(1)),
    ("push-unhashable", lambda v, mine: v.push([])),
    ("pop", lambda v, mine: v.pop()),
    ("popn-negative", lambda v, mine: v.popn(-1)),
    ("top", lambda v, mine: v.top()),
    ("tops", lambda v, mine: v.tops()),
    ("retain_top", lambda v, mine: v.retain_top(1)),
    ("retain_empty", lambda v, mine: v.retain_empty()),
    ("pop_top", lambda v, mine: v.pop_top(1)),
    ("pop_branches", lambda v, mine: v.pop_branches()),
    ("pop_paths", lambda v, mine: veldra.pop_paths(v, 1)),
    ("pop_paths-negative", lambda v, mine: veldra.pop_paths(v, -1)),
    ("joined_weight", lambda v, mine: v.joined_weight()),
    ("empty_weight", lambda v, mine: v.empty_weight()),
    ("to_stacks", lambda v, mine: v.to_stacks()),
    ("to_stacks-bad-arg", lambda v, mine: v.to_stacks(-1)),
    ("with_stack", lambda v, mine: v.with_stack([1])),
    ("_dump_structure", lambda v, mine: v._dump_structure()),
    ("_dump_json", lambda v, mine: v._dump_json()),
    ("merge-receiver", lambda v, mine: v.merge(mine)),
    ("merge-receiver-bad-other", lambda v, mine: v.merge(5)),
    ("merge-other", lambda v, mine: mine.merge(v)),
    ("merge_all-item", lambda v, mine: Veldra.merge_all([mine, v])),
    ("merge_all-item-before-bad", lambda v, mine: Veldra.merge_all([v, 5])),
]


@pytest.mark.parametrize("name,use", FOREIGN_USES, ids=[u[0] for u in FOREIGN_USES])
def test_use_on_foreign_thread_panics(name, use):
    v = Veldra.from_stacks([([1, 2], None), ([3], Joinable())])
    before = v._dump_structure()

    def body():
        mine = Veldra.from_stack([9])
        try:
            return use(v, mine)
        finally:
            del mine  # released on its own thread

    out = on_thread(body)
    left, right = panic_ids(out)
    assert left != right
    # the object was not touched and still works at home
    assert v._dump_structure() == before
    assert repr(v) == "Veldra(is_empty=false, max_depth=2)"


def test_thread_ids_are_stable_per_thread():
    a, b = Veldra(), Veldra.from_stack([1])
    ids = []

    def body():
        for x in (a, b):
            try:
                x.is_empty()
            except BaseException as e:  # noqa: BLE001
                ids.append(panic_ids({"base": e}))

    t = threading.Thread(target=body)
    t.start()
    t.join()
    (l1, r1), (l2, r2) = ids
    assert l1 == l2  # the same calling thread
    assert r1 == r2  # both objects made on this thread
    out = on_thread(lambda: a.is_empty())
    l3, r3 = panic_ids(out)
    assert r3 == r1 and l3 not in (l1, r1)  # a new thread gets a new number


def test_argument_parsing_precedes_thread_check():
    v = Veldra.from_stack([1])
    out = on_thread(lambda: v.push())
    assert "base" not in out
    assert isinstance(out["exception"], TypeError)
    assert str(out["exception"]) == "Veldra.push() missing 1 required positional argument: 'value'"


def test_values_made_on_a_thread_belong_to_it():
    v_main = Veldra.from_stack([1])

    def body():
        v = Veldra.from_stack([1, 2]).push(3)
        w = v.merge(Veldra.from_unweighted([[4]]))
        result = (repr(w), sorted(tuple(s) for s, _ in w.to_stacks()))
        try:
            w.merge(v_main)
        except BaseException as e:  # noqa: BLE001
            result += (type(e),)
        del v, w
        return result

    out = on_thread(body)
    assert out["result"] == ("Veldra(is_empty=false, max_depth=3)", [(1, 2, 3), (4,)],
                             veldra.PanicException)


def test_results_belong_to_the_calling_thread():
    box = {}
    made, done = threading.Event(), threading.Event()

    def body():
        box["v"] = Veldra.from_stack([1]).push(2)
        made.set()
        done.wait(10)
        box.clear()  # the last reference goes at home

    t = threading.Thread(target=body)
    t.start()
    made.wait(10)
    try:
        with pytest.raises(veldra.PanicException) as e:
            box["v"].is_empty()
        e.value.with_traceback(None)
        with pytest.raises(veldra.PanicException):
            Veldra().merge(box["v"])
    finally:
        done.set()
        t.join()
    assert box == {}


def test_panic_is_not_an_exception():
    v = Veldra()
    caught = []

    def body():
        try:
            v.is_empty()
        except Exception:  # noqa: BLE001
            caught.append("Exception")
        except BaseException as e:  # noqa: BLE001
            caught.append(type(e))

    t = threading.Thread(target=body)
    t.start()
    t.join()
    assert caught == [veldra.PanicException]


# --------------------------------------------------------------------------
# Release on another thread

class Tracked:
    def __hash__(self):
        return 1

    def __eq__(self, other):
        return self is other


@pytest.fixture
def unraisable(monkeypatch):
    seen = []

    def hook(u):
        seen.append((u.exc_type, str(u.exc_value) if u.exc_value is not None else None))

    monkeypatch.setattr(sys, "unraisablehook", hook)
    return seen


def test_release_on_foreign_thread_reports_and_leaks(unraisable):
    value = Tracked()
    ref = weakref.ref(value)
    box = [Veldra.from_stack([value])]
    del value
    t = threading.Thread(target=box.clear)  # the last reference goes on that thread
    t.start()
    t.join()
    gc.collect()
    assert unraisable == [(
        RuntimeError,
        "veldra::python::PyVeldra is unsendable, but is being dropped on another thread",
    )]
    # the graph is not touched from the wrong thread: the value stays alive
    assert ref() is not None
    # and the module keeps working
    assert stacks_of(Veldra.from_stack([1])) == {(1,): None}


def test_release_on_own_thread_frees_values(unraisable):
    value = Tracked()
    ref = weakref.ref(value)
    v = Veldra.from_stack([value]).push(1).merge(Veldra.from_stack([value, 2], Joinable()))
    del value
    assert ref() is not None
    del v
    gc.collect()
    assert ref() is None
    assert unraisable == []


def test_release_of_thread_made_value_on_that_thread_is_silent(unraisable):
    def body():
        v = Veldra.from_stack([1]).push(2)
        v.to_stacks()
        del v

    t = threading.Thread(target=body)
    t.start()
    t.join()
    assert unraisable == []
