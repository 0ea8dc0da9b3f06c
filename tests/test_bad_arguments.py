"""Arguments as they are converted, and arguments that misbehave while they
are read: stacks and integers of every accepted and refused kind, iterables
that change under the iteration, iterations that fail with any kind of
exception, integers and lengths far out of range, and strings and bytes
wherever an argument goes. Each one ends in the documented exception or the
right value, never in a crash, an internal fault or a SystemError."""

import collections
import gc
import json
import os
import sys
from typing import Callable, NamedTuple

import pytest

from conftest import noted, notes
from invariants import check_invariants
from model import SetWeight, Token
from veldra import Veldra as V
from veldra import pop_paths

# The address sanitizer stops the process on an allocation that cannot be
# satisfied (operator new cannot fail the ordinary way under it).
impossible_allocation = pytest.mark.skipif(
    bool(os.environ.get("VELDRA_SANITIZED")),
    reason="the sanitizer aborts on allocations that cannot be satisfied",
)


class Boom(Exception):
    pass


def stacks(v):
    check_invariants(v)
    return sorted(((tuple(s), w) for s, w in v.to_stacks()), key=repr)


def raising(exc):
    def fail():
        raise exc
    return fail


# --------------------------------------------------------------------------
# Stacks: the calls that take one, and the sequences they accept


class Seq:
    """A stack as a sequence of its own: `items`, then a call of `fail` when
    given. len() gives `length` (raises it when it is an exception); by
    default it counts the items and the failing step."""

    def __init__(self, items, length=None, fail=None):
        self.items, self.fail = list(items), fail
        self.length = len(self.items) + (fail is not None) if length is None else length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        yield from self.items
        if self.fail is not None:
            self.fail()


class StackCall(NamedTuple):
    make: Callable  # the call, given the stack
    weight: object  # the weight it gives the stack
    noted: bool  # whether a failure to convert the stack names 'stack' in a note


KEPT = SetWeight({"kept"})

STACK_CALLS = {
    "from_stack": StackCall(lambda s: V.from_stack(s), None, True),
    "from_stack-kw": StackCall(lambda s: V.from_stack(stack=s, weight=KEPT), KEPT, True),
    "with_stack": StackCall(lambda s: V.from_stack([1]).with_stack(s), None, True),
    "from_stacks": StackCall(lambda s: V.from_stacks([([1], None), (s, None)]), None, False),
    "from_unweighted": StackCall(lambda s: V.from_unweighted([[1], s]), None, False),
}


class StrSub(str):
    pass


STACK_REFUSED = [
    ("ab", "Can't extract `str` to `Vec`"),
    ("", "Can't extract `str` to `Vec`"),
    (StrSub("ab"), "Can't extract `str` to `Vec`"),
    (5, "'int' object is not an instance of 'Sequence'"),
    (None, "'None' is not an instance of 'Sequence'"),
    ({1: 2}, "'dict' object is not an instance of 'Sequence'"),
    ({1, 2}, "'set' object is not an instance of 'Sequence'"),
    (iter([1]), "'list_iterator' object is not an instance of 'Sequence'"),
    ((x for x in [1]), "'generator' object is not an instance of 'Sequence'"),
]


@pytest.mark.parametrize("name", STACK_CALLS)
@pytest.mark.parametrize("stack,message", STACK_REFUSED,
                         ids=["str", "empty-str", "str-subclass", "int", "None", "dict", "set",
                              "iterator", "generator"])
def test_stack_sequence_refused(name, stack, message):
    call = STACK_CALLS[name]
    with pytest.raises(TypeError) as e:
        call.make(stack)
    assert str(e.value) == message
    assert notes(e.value) == (noted("stack") if call.noted else [])


@pytest.mark.parametrize("stack,expected", [
    (b"ab", (97, 98)),
    (bytearray(b"\x00\xff"), (0, 255)),
    ((1, 2), (1, 2)),
    ([1, 2], (1, 2)),
    (range(3), (0, 1, 2)),
    (range(0), ()),
    (collections.deque([3, 4]), (3, 4)),
    (Seq([5, 6]), (5, 6)),
    (Seq([5, 6], length=Boom("len")), (5, 6)),
    (Seq([7], length=TypeError("len")), (7,)),
], ids=["bytes", "bytearray", "tuple", "list", "range", "empty-range", "deque", "custom",
        "failing-len", "failing-len-typeerror"])
def test_stack_sequences_accepted(stack, expected):
    assert stacks(V.from_stack(stack)) == [(expected, None)]
    assert stacks(V().with_stack(stack)) == [(expected, None)]
    assert stacks(V.from_stacks([(stack, None)])) == [(expected, None)]
    assert stacks(V.from_unweighted([stack])) == [(expected, None)]


def test_bytes_stack_yields_ints():
    (stack, _), = V.from_stack(b"ab").to_stacks()
    assert stack == [97, 98]
    assert all(type(x) is int for x in stack)


@pytest.mark.parametrize("name", STACK_CALLS)
def test_iteration_error_in_stack_propagates(name):
    call = STACK_CALLS[name]
    err = Boom("midway")
    # The unhashable item comes first: items are hashed only after iteration
    # has finished, so the iteration error wins.
    with pytest.raises(Boom) as e:
        call.make(Seq([[1], 2], fail=raising(err)))
    assert e.value is err
    assert notes(e.value) == (noted("stack") if call.noted else [])


# --------------------------------------------------------------------------
# Iterables that change while they are iterated


def appending(items, extra):
    """Iterates `items` while adding `extra` to it, one per item taken."""
    for item in items:
        if extra:
            items.append(extra.pop(0))
        yield item


class Hook:
    """A stack sequence that runs `action` when it is iterated."""

    def __init__(self, items, action):
        self.items, self.action = list(items), action

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        self.action()
        return iter(self.items)


def growing_outer_case(name):
    """(call, expected stacks): the outer list grows while it is read."""
    if name == "merge_all":
        values = [V.from_stack([1]), V.from_stack([2])]
        extra = [V.from_stack([3]), V.from_stack([4])]
        return lambda: V.merge_all(appending(values, extra)), [1, 2, 3, 4]
    if name == "from_unweighted":
        outer = [[1], [2]]
        return lambda: V.from_unweighted(appending(outer, [[3], [4]])), [1, 2, 3, 4]
    if name == "from_stacks":
        outer = [([1], None), ([2], None)]
        return lambda: V.from_stacks(appending(outer, [([3], None), ([4], None)])), [1, 2, 3, 4]
    # The conversion of an item adds further items to the list being iterated.
    outer = []
    more = [[3], [4]]
    hook = Hook([2], lambda: outer.extend([more.pop(0)] if more else []))
    if name == "from_unweighted-by-item":
        outer.extend([[1], hook])
        return lambda: V.from_unweighted(outer), [1, 2, 3]
    outer.extend([([1], None), (hook, None)])
    more[:] = [([3], None)]
    return lambda: V.from_stacks(outer), [1, 2, 3]


@pytest.mark.parametrize("name", ["merge_all", "from_unweighted", "from_stacks",
                                  "from_unweighted-by-item", "from_stacks-by-item"])
def test_outer_iterable_grows_while_read(name):
    call, expected = growing_outer_case(name)
    assert stacks(call()) == [((x,), None) for x in expected]


@pytest.mark.parametrize("name", ["from_unweighted", "from_stacks"])
def test_outer_list_cleared_by_an_item(name):
    """An item's conversion empties the list that holds the items: the
    iteration ends there, and the items converted so far are kept."""
    tokens = [Token(i) for i in range(4)]
    counts = [sys.getrefcount(t) for t in tokens]
    outer = []
    hook = Hook([tokens[1]], outer.clear)
    if name == "from_unweighted":
        outer.extend([[tokens[0]], hook, [tokens[2]], [tokens[3]]])
        v = V.from_unweighted(outer)
    else:
        outer.extend([([tokens[0]], None), (hook, None), ([tokens[2]], None), ([tokens[3]], None)])
        v = V.from_stacks(outer)
    assert stacks(v) == [((tokens[0],), None), ((tokens[1],), None)]
    del v, hook
    gc.collect()
    assert [sys.getrefcount(t) for t in tokens] == counts


class ListThatGrows(list):
    """A stack that adds to itself while it is iterated."""

    def __iter__(self):
        for item in list.__iter__(self):
            if len(self) < 6:
                self.append(len(self))
            yield item


class DropsItsStack:
    """A stack value whose hashing empties the list it came from."""

    def __init__(self, n, holder):
        self.n, self.holder = n, holder

    def __hash__(self):
        self.holder.clear()
        return self.n

    def __eq__(self, other):
        return isinstance(other, DropsItsStack) and other.n == self.n


@pytest.mark.parametrize("name", STACK_CALLS)
def test_stack_grows_while_read(name):
    call = STACK_CALLS[name]
    got = stacks(call.make(ListThatGrows([0, 1])))
    assert ((0, 1, 2, 3, 4, 5), call.weight) in got


@pytest.mark.parametrize("name", STACK_CALLS)
def test_hashing_a_value_drops_the_stack_list(name):
    """Values are taken from the stack before they are hashed, and held."""
    stack = []
    stack.extend(DropsItsStack(n, stack) for n in range(3))
    expected = list(stack)
    v = STACK_CALLS[name].make(stack)
    assert stack == []
    del stack
    gc.collect()
    got = [s for s, _ in v.to_stacks() if s and isinstance(s[0], DropsItsStack)]
    assert len(got) == 1 and all(a is b for a, b in zip(got[0], expected))


class Armed:
    """Hashes plainly until armed; then hashing it adds a key to `target`."""

    def __init__(self, target):
        self.target, self.armed = target, False

    def __hash__(self):
        if self.armed:
            self.target[(len(self.target) + 100,)] = None
        return 5

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize("kind", ["from_unweighted-dict", "from_stacks-items", "from_unweighted-set"])
def test_container_changes_size_during_iteration(kind):
    if kind == "from_unweighted-set":
        target = {(1,), (2,)}

        class ArmedSet(Armed):
            def __hash__(self):
                if self.armed:
                    target.add((len(target) + 100,))
                return 5

        armed = ArmedSet(target)
        target.add((armed,))
        message = "Set changed size during iteration"
    else:
        target = {(1,): None, (2,): None}
        armed = Armed(target)
        target[(armed,)] = None
        message = "dictionary changed size during iteration"
    armed.armed = True
    with pytest.raises(RuntimeError) as e:
        if kind == "from_stacks-items":
            V.from_stacks(target.items())
        else:
            V.from_unweighted(target)
    assert str(e.value) == message
    assert notes(e.value) == []


# --------------------------------------------------------------------------
# Iterations that fail midway, with any kind of exception


class Abort(BaseException):
    pass


def stop_iteration():
    def gen():
        yield
        raise StopIteration("inside the generator")
    g = gen()
    next(g)
    return lambda: next(g)


FAILURES = {
    "KeyboardInterrupt": lambda: (raising(KeyboardInterrupt("midway")), KeyboardInterrupt),
    "BaseException": lambda: (raising(Abort("midway")), Abort),
    "SystemExit": lambda: (raising(SystemExit(3)), SystemExit),
    "StopIteration-in-generator": lambda: (stop_iteration(), RuntimeError),
}


def failing_after(items, fail):
    yield from items
    fail()


# name: (call, parameter named in the note or None)
ITERABLES = {
    "from_stacks-entries": (lambda t, f: V.from_stacks(failing_after([([t], None), ([t, 1], None)], f)),
                            None),
    "from_unweighted-stacks": (lambda t, f: V.from_unweighted(failing_after([[t], [t, t]], f)), None),
    "merge_all-values": (lambda t, f: V.merge_all(failing_after([V.from_stack([t]),
                                                                 V.from_stack([t, 1])], f)), None),
    "from_stack-stack": (lambda t, f: V.from_stack(Seq([t, t], fail=f)), "stack"),
    "with_stack-stack": (lambda t, f: V.from_stack([t]).with_stack(Seq([t, 2], fail=f)), "stack"),
    "from_stacks-stack": (lambda t, f: V.from_stacks([([t], None), (Seq([t, 2], fail=f), None)]),
                          None),
    "from_unweighted-stack": (lambda t, f: V.from_unweighted([[t], Seq([t, 2], fail=f)]), None),
}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("name", ITERABLES)
def test_iteration_fails_midway(name, failure):
    call, param = ITERABLES[name]
    token = Token(1)
    start = sys.getrefcount(token)
    for _ in range(3):
        fail, exc_type = FAILURES[failure]()
        with pytest.raises(BaseException) as e:
            call(token, fail)
        assert type(e.value) is exc_type
        if exc_type is RuntimeError:
            assert str(e.value) == "generator raised StopIteration"
            assert type(e.value.__cause__) is StopIteration
        assert notes(e.value) == (noted(param) if param else [])
        e.value.__traceback__ = None
        del e, fail
    gc.collect()
    assert sys.getrefcount(token) == start


# --------------------------------------------------------------------------
# Integer arguments


class Idx:
    """An integer by __index__, which returns `n` (raises it when it is an exception)."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        if isinstance(self.n, BaseException):
            raise self.n
        return self.n


# By the name the note gives, then the callable when two share a name.
INT_PARAMS = {
    "max_stacks": lambda v, x: v.to_stacks(x),
    "indent": lambda v, x: v._dump_json(x),
    "count": lambda v, x: v.popn(x),
    "count of pop_paths": lambda v, x: pop_paths(v, x),
    "max_paths": lambda v, x: pop_paths(v, 1, x),
}
ALL_INT = tuple(INT_PARAMS)
COUNTS = ("count", "count of pop_paths")
UNSIGNED = ("max_stacks", "indent", "max_paths")

INT_BAD = [
    # (id, value, exception, parameters it applies to)
    ("None", None, TypeError, ALL_INT),
    ("str", "1", TypeError, ALL_INT),
    ("float", 1.5, TypeError, ALL_INT),
    ("float-integral", 1.0, TypeError, ALL_INT),
    ("list", [1], TypeError, ALL_INT),
    ("index-str", Idx("3"), TypeError, (*COUNTS, "indent")),
    ("index-float", Idx(2.0), TypeError, COUNTS),
    ("index-None", Idx(None), TypeError, ("max_stacks", "max_paths")),
    ("-1", -1, OverflowError, UNSIGNED),
    ("index-1", Idx(-1), OverflowError, UNSIGNED),
    ("-2**63", -2 ** 63, OverflowError, ("max_stacks", "max_paths")),
    ("2**64", 2 ** 64, OverflowError, ALL_INT),
    ("2**63", 2 ** 63, OverflowError, COUNTS),
    ("-2**63-1", -(2 ** 63) - 1, OverflowError, COUNTS),
    ("index-2**64", Idx(2 ** 64), OverflowError, ALL_INT),
    ("10**100", 10 ** 100, OverflowError, ALL_INT),
    ("-10**100", -10 ** 100, OverflowError, ALL_INT),
    ("index--10**100", Idx(-10 ** 100), OverflowError, COUNTS),
]


@pytest.mark.parametrize("param,value,exc_type", [
    pytest.param(param, value, exc_type, id=f"{param}-{case}")
    for case, value, exc_type, applies in INT_BAD for param in applies
])
def test_integer_conversion_failures(param, value, exc_type):
    with pytest.raises(exc_type) as e:
        INT_PARAMS[param](V.from_stack([1, 2]), value)
    assert type(e.value) is exc_type
    assert notes(e.value) == noted(param.split()[0])


@pytest.mark.parametrize("param", ALL_INT)
def test_integer_conversion_index_error_propagates_with_note(param):
    err = Boom("no index")
    with pytest.raises(Boom) as e:
        INT_PARAMS[param](V.from_stack([1]), Idx(err))
    assert e.value is err
    assert notes(e.value) == noted(param.split()[0])


def test_integer_parameters_take_index_objects():
    v = V.from_stacks([([1, 2], None), ([3], None)])
    assert sorted(map(tuple, (s for s, _ in v.to_stacks(Idx(2))))) == [(1, 2), (3,)]
    assert stacks(v.popn(Idx(1))) == [((), None), ((1,), None)]
    assert stacks(v.popn(True)) == [((), None), ((1,), None)]
    d = v._dump_structure()
    assert v._dump_json(Idx(0)) == json.dumps(d, indent=0, default=repr)
    assert v._dump_json(indent=Idx(3)) == json.dumps(d, indent=3, default=repr)
    assert v.to_stacks(2 ** 64 - 1) == v.to_stacks()
    assert v.popn(2 ** 63 - 1).is_empty()

    class MyInt(int):
        pass

    assert len(v.to_stacks(MyInt(2))) == 2


def test_negative_count_is_value_error():
    with pytest.raises(ValueError) as e:
        V.from_stack([1]).popn(-1)
    assert str(e.value) == "count must be non-negative"
    with pytest.raises(ValueError, match="^count must be non-negative$"):
        V().popn(Idx(-5))


def test_integer_edges_that_are_not_conversion_errors():
    v = V.from_stack([1, 2])
    # The most negative count converts, and is refused as negative.
    with pytest.raises(ValueError) as e:
        v.popn(-2 ** 63)
    assert str(e.value) == "count must be non-negative" and notes(e.value) == []
    # A bool is an integer: False is a limit of 0.
    with pytest.raises(OverflowError, match="^the GSS contains more than 0 distinct stacks;"):
        v.to_stacks(False)
    assert V().to_stacks(False) == []
    assert stacks(v.popn(False)) == [((1, 2), None)]


@pytest.mark.parametrize("indent", [pytest.param(2 ** 62, marks=impossible_allocation),
                                    2 ** 63, 2 ** 64 - 1])
def test_indent_too_large_for_json(indent):
    # The indent converts; json cannot build an indent that long.
    with pytest.raises((MemoryError, OverflowError)) as e:
        V.from_stack([1])._dump_json(indent)
    assert type(e.value) in (MemoryError, OverflowError)


# --------------------------------------------------------------------------
# Stack lengths out of range


@pytest.mark.parametrize("length", [0, 1, 50] + [
    pytest.param(n, marks=impossible_allocation, id=i)
    for n, i in [(2 ** 40, "2**40"), (2 ** 59, "2**59"), (2 ** 62, "2**62"), (sys.maxsize, "maxsize")]
])
@pytest.mark.parametrize("name", STACK_CALLS)
def test_stack_length_is_only_a_hint(name, length):
    """The length only reserves room. Where that room cannot be had, the
    conversion fails with MemoryError; nothing else may come out."""
    call = STACK_CALLS[name]
    try:
        v = call.make(Seq([1, 2], length=length))
    except MemoryError:
        assert length >= 2 ** 40
    else:
        assert ((1, 2), call.weight) in stacks(v)
    assert stacks(V.from_stack([3])) == [((3,), None)]


@pytest.mark.parametrize("name", STACK_CALLS)
@pytest.mark.parametrize("failure", [ValueError, OverflowError],
                         ids=["negative", "beyond-ssize_t"])
def test_stack_length_that_cannot_be_read_counts_as_zero(name, failure):
    # A negative __len__ fails with ValueError in the interpreter; one beyond
    # the index range, with OverflowError. Both are ignored.
    call = STACK_CALLS[name]
    length = -1 if failure is ValueError else 2 ** 70
    with pytest.raises(failure):
        len(Seq([1, 2], length=length))
    assert ((1, 2), call.weight) in stacks(call.make(Seq([1, 2], length=length)))


# --------------------------------------------------------------------------
# Strings and bytes in every position


STRING_ERRORS = [
    # (call, exception type, message, parameter named in the note or None)
    (lambda v: V.from_stacks("ab"), TypeError, "'str' object is not an instance of 'tuple'", None),
    (lambda v: V.from_stacks(b"ab"), TypeError, "'int' object is not an instance of 'tuple'", None),
    (lambda v: V.from_stacks([(b"ab", None), ("ab", None)]), TypeError,
     "Can't extract `str` to `Vec`", None),
    (lambda v: V.from_unweighted("ab"), TypeError, "Can't extract `str` to `Vec`", None),
    (lambda v: V.from_unweighted(b"ab"), TypeError, "'int' object is not an instance of 'Sequence'",
     None),
    (lambda v: v.merge("ab"), TypeError, "'str' object is not an instance of 'Veldra'", "other"),
    (lambda v: v.merge(b"ab"), TypeError, "'bytes' object is not an instance of 'Veldra'", "other"),
    (lambda v: V.merge_all("ab"), TypeError, "'str' object is not an instance of 'Veldra'", None),
    (lambda v: V.merge_all(b"ab"), TypeError, "'int' object is not an instance of 'Veldra'", None),
    (lambda v: v.popn(b"1"), TypeError, None, "count"),
    (lambda v: v.to_stacks(b"1"), TypeError, None, "max_stacks"),
    (lambda v: v._dump_json(b"1"), TypeError, None, "indent"),
    (lambda v: v._dump_json(StrSub("2")), TypeError, None, "indent"),
    (lambda v: v.push(**{"value\0junk": 1}), TypeError,
     "Veldra.push() got an unexpected keyword argument 'value\0junk'", None),
    (lambda v: v.push(**{"välue": 1}), TypeError,
     "Veldra.push() got an unexpected keyword argument 'välue'", None),
    (lambda v: v.to_stacks(**{"\udc80": 1}), TypeError,
     "Veldra.to_stacks() got an unexpected keyword argument '\udc80'", None),
    (lambda v: pop_paths("ab", 1), TypeError, "'str' object is not an instance of 'Veldra'", "value"),
    (lambda v: pop_paths(v, b"1"), TypeError, None, "count"),
    (lambda v: pop_paths(v, 1, max_path=2), TypeError,
     "pop_paths() got an unexpected keyword argument 'max_path'", None),
    (lambda v: pop_paths(v, 1, 2, 3), TypeError,
     "pop_paths() takes from 2 to 3 positional arguments but 4 were given", None),
    (lambda v: pop_paths(v), TypeError, "pop_paths() missing 1 required positional argument: 'count'", None),
    (lambda v: pop_paths(v, 1, count=1), TypeError, "pop_paths() got multiple values for argument 'count'", None),
    # A bytes weight has a join, which fails on bytes: that failure is raised.
    (lambda v: V.from_stack([1], b"w").with_stack([1], b"x"), TypeError,
     "sequence item 0: expected a bytes-like object, int found", None),
]


@pytest.mark.parametrize("call,exc_type,message,param", STRING_ERRORS,
                         ids=[f"case{i}" for i in range(len(STRING_ERRORS))])
def test_strings_and_bytes_refused(call, exc_type, message, param):
    with pytest.raises(exc_type) as e:
        call(V.from_stack([1]))
    assert type(e.value) is exc_type
    if message is not None:
        assert str(e.value) == message
    assert notes(e.value) == (noted(param) if param else [])


STRING_VALUES = [
    (lambda: V.from_stacks(""), []),
    (lambda: V.from_unweighted(""), []),
    (lambda: V.merge_all(""), []),
    (lambda: V.from_stacks([(b"ab", b"w")]), [((97, 98), b"w")]),
    (lambda: V.from_stack([1], "w").with_stack([1], "xy"), [((1,), "xwy")]),
    (lambda: V.from_stack([1], weight=StrSub("w")), [((1,), "w")]),
    (lambda: V.from_stack([1]).push("ab").push(b"ab"), [((1, "ab", b"ab"), None)]),
    (lambda: V.from_stack([1]).push(**{StrSub("value"): 2}), [((1, 2), None)]),
    # "ab" and b"ab" hash alike and are different values.
    (lambda: V.from_unweighted([["ab"], [b"ab"]]).retain_top("ab"), [(("ab",), None)]),
    (lambda: V.from_unweighted([["ab"], [b"ab"]]).pop_top(b"ab"), [((), None)]),
    (lambda: V.from_stack(["ab"]).merge(V.from_stack([b"ab"])), [((b"ab",), None), (("ab",), None)]),
]


@pytest.mark.parametrize("make,expected", STRING_VALUES,
                         ids=[f"case{i}" for i in range(len(STRING_VALUES))])
def test_strings_and_bytes_accepted(make, expected):
    assert stacks(make()) == sorted(expected, key=repr)
