"""The plain-Python way to keep many weighted stacks: a dict of tuples.

``DictGSS`` maps every stack (a tuple, bottom first) to its weight and offers
the same methods as ``veldra.Veldra`` with the same meaning, so benchmarks and
examples can run one driver against both.  It is written the way a careful
Python programmer would write it: flat dicts, comprehensions where they fit,
one dict lookup per stack, no per-stack objects beyond the tuples.

Like ``Veldra`` it is persistent: every operation returns a new value and
never changes its receiver.  Weights are ``None`` or objects with
``join(other)``; when two stacks coincide their weights are joined with the
earlier (left) weight as the receiver, and two identical weight objects are
kept as they are without calling ``join``.

Its costs are the ones that make a shared graph worthwhile: ``push`` and
``popn`` copy every stack, and ``len``/``to_stacks`` are cheap only because
the stacks are already spelled out one by one.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterable, Sequence
from operator import index
from typing import Any, Final

__all__ = ["DictGSS"]

Stack = tuple[Hashable, ...]
_MISSING: Final = object()


def _checked_weight(weight: Any) -> Any:
    if weight is not None and not hasattr(weight, "join"):
        raise TypeError("weights must be None or provide join(other)")
    return weight


def _checked_entry(entry: Any) -> tuple[Stack, Any]:
    if not isinstance(entry, tuple):
        raise TypeError(f"'{type(entry).__name__}' object is not an instance of 'tuple'")
    if len(entry) != 2:
        raise ValueError(f"expected tuple of length 2, but got tuple of length {len(entry)}")
    stack, weight = entry
    return _as_stack(stack), _checked_weight(weight)


def _as_stack(stack: Sequence[Hashable]) -> Stack:
    if isinstance(stack, str):
        raise TypeError("Can't extract `str` to `Vec`")
    values = tuple(stack)
    try:
        hash(values)
    except TypeError:
        raise TypeError("stack values must be hashable") from None
    return values


def _add(table: dict[Stack, Any], entries: Iterable[tuple[Stack, Any]]) -> None:
    """Add every ``(stack, weight)`` entry to ``table``.  A stack already there
    joins its weight, the table's weight being the receiver; identical
    objects (None with None included) need no call: join is idempotent.

    ``popn``, ``pop_top`` and ``pop_branches`` run this loop inline on the
    stacks they cut: fed from a generator instead, it makes ``pop`` and
    ``popn`` about 15% slower."""
    get = table.get
    for stack, weight in entries:
        old = get(stack, _MISSING)
        if old is _MISSING:
            table[stack] = weight
        elif old is not weight:
            table[stack] = old.join(weight)


class DictGSS:
    """A persistent collection of weighted stacks kept as a dict of tuples."""

    __slots__ = ("_stacks",)

    _stacks: dict[Stack, Any]

    def __init__(self) -> None:
        self._stacks = {}

    @classmethod
    def _wrap(cls, stacks: dict[Stack, Any]) -> DictGSS:
        value = object.__new__(cls)
        value._stacks = stacks
        return value

    # -- construction -----------------------------------------------------

    @classmethod
    def from_stack(cls, stack: Sequence[Hashable], weight: Any = None) -> DictGSS:
        """A value holding exactly ``stack`` (bottom first) with ``weight``."""
        return cls._wrap({_as_stack(stack): _checked_weight(weight)})

    @classmethod
    def from_stacks(cls, entries: Iterable[tuple[Sequence[Hashable], Any]]) -> DictGSS:
        """A value holding every ``(stack, weight)`` entry; equal stacks join."""
        table: dict[Stack, Any] = {}
        _add(table, map(_checked_entry, entries))
        return cls._wrap(table)

    @classmethod
    def from_unweighted(cls, stacks: Iterable[Sequence[Hashable]]) -> DictGSS:
        """A value holding every stack of ``stacks``, all with the weight None."""
        return cls._wrap(dict.fromkeys(map(_as_stack, stacks)))

    def with_stack(self, stack: Sequence[Hashable], weight: Any = None) -> DictGSS:
        """This value plus ``stack``; an existing stack joins its weight."""
        table = self._stacks.copy()
        _add(table, [(_as_stack(stack), _checked_weight(weight))])
        return self._wrap(table)

    def merge(self, other: DictGSS) -> DictGSS:
        """Every stack of both values; common stacks join (self's weight first)."""
        if not isinstance(other, DictGSS):
            raise TypeError(f"'{type(other).__name__}' object is not an instance of 'DictGSS'")
        mine, theirs = self._stacks, other._stacks
        if not theirs or theirs is mine:
            return self._wrap(mine)
        if not mine:
            return self._wrap(theirs)
        table = mine.copy()
        _add(table, theirs.items())
        return self._wrap(table)

    @classmethod
    def merge_all(cls, values: Iterable[DictGSS]) -> DictGSS:
        """Every stack of every value, weights joined from left to right."""
        items = list(values)
        for item in items:
            if not isinstance(item, DictGSS):
                raise TypeError(f"'{type(item).__name__}' object is not an instance of 'DictGSS'")
        non_empty = [item._stacks for item in items if item._stacks]
        if not non_empty:
            return cls()
        if len(non_empty) == 1:
            return cls._wrap(non_empty[0])
        table = non_empty[0].copy()
        for other in non_empty[1:]:
            _add(table, other.items())
        return cls._wrap(table)

    # -- push and pop -----------------------------------------------------

    def push(self, value: Hashable) -> DictGSS:
        """Push ``value`` onto every stack."""
        try:
            hash(value)
        except TypeError:
            raise TypeError("stack values must be hashable") from None
        top = (value,)
        return self._wrap({stack + top: weight for stack, weight in self._stacks.items()})

    def pop(self) -> DictGSS:
        """Pop one value from every stack; empty stacks drop out."""
        return self.popn(1)

    def popn(self, count: int) -> DictGSS:
        """Pop ``count`` values from every stack; shorter stacks drop out."""
        count = index(count)
        if count < 0:
            raise ValueError("count must be non-negative")
        if count == 0:
            return self._wrap(self._stacks)
        table: dict[Stack, Any] = {}
        get = table.get
        cut = -count
        for stack, weight in self._stacks.items():
            if len(stack) < count:
                continue
            rest = stack[:cut]
            old = get(rest, _MISSING)
            if old is _MISSING:
                table[rest] = weight
            elif old is not weight:
                table[rest] = old.join(weight)
        return self._wrap(table)

    # -- tops -------------------------------------------------------------

    def top(self) -> Any:
        """The one top value; ValueError if none, several, or an empty stack."""
        found: Any = _MISSING
        for stack in self._stacks:
            if not stack:
                break
            value = stack[-1]
            if found is _MISSING:
                found = value
            elif found is not value and found != value:
                break
        else:
            if found is not _MISSING:
                return found
        raise ValueError("the GSS does not have one exclusive top value")

    def tops(self) -> set[Any]:
        """The distinct top values of the non-empty stacks."""
        return {stack[-1] for stack in self._stacks if stack}

    def has_empty_stack(self) -> bool:
        return () in self._stacks

    def retain_top(self, value: Hashable) -> DictGSS:
        """Only the stacks whose top equals ``value``."""
        return self._wrap(
            {stack: weight for stack, weight in self._stacks.items() if stack and stack[-1] == value}
        )

    def retain_empty(self) -> DictGSS:
        """Only the empty stack, if present."""
        weight = self._stacks.get((), _MISSING)
        return self._wrap({} if weight is _MISSING else {(): weight})

    def pop_top(self, value: Hashable) -> DictGSS:
        """The stacks whose top equals ``value``, with that top popped."""
        table: dict[Stack, Any] = {}
        get = table.get
        for stack, weight in self._stacks.items():
            if stack and stack[-1] == value:
                rest = stack[:-1]
                old = get(rest, _MISSING)
                if old is _MISSING:
                    table[rest] = weight
                elif old is not weight:
                    table[rest] = old.join(weight)
        return self._wrap(table)

    def pop_branches(self) -> list[tuple[Any, DictGSS]]:
        """One ``(top, remainder)`` pair per distinct top value."""
        groups: dict[Hashable, dict[Stack, Any]] = {}
        for stack, weight in self._stacks.items():
            if not stack:
                continue
            table = groups.get(stack[-1])
            if table is None:
                table = groups[stack[-1]] = {}
            rest = stack[:-1]
            old = table.get(rest, _MISSING)
            if old is _MISSING:
                table[rest] = weight
            elif old is not weight:
                table[rest] = old.join(weight)
        wrap = self._wrap
        return [(top, wrap(table)) for top, table in groups.items()]

    # -- weights and listing ----------------------------------------------

    def joined_weight(self) -> Any:
        """The join of every stack's weight; ValueError when empty."""
        weights = iter(self._stacks.values())
        acc: Any = next(weights, _MISSING)
        if acc is _MISSING:
            raise ValueError("the GSS is empty")
        for weight in weights:
            if weight is not acc:
                acc = acc.join(weight)
        return acc

    def empty_weight(self) -> Any:
        """The weight of the empty stack; ValueError when it is absent."""
        weight = self._stacks.get((), _MISSING)
        if weight is _MISSING:
            raise ValueError("the GSS has no empty-stack alternative")
        return weight

    def to_stacks(self, max_stacks: int = 4096) -> list[tuple[list[Any], Any]]:
        """``(stack, weight)`` pairs, stacks as lists, bottom first."""
        max_stacks = index(max_stacks)
        if max_stacks < 0:
            raise OverflowError("can't convert negative int to unsigned")
        if len(self._stacks) > max_stacks:
            raise OverflowError(
                f"the GSS contains more than {max_stacks} distinct stacks; increase max_stacks"
            )
        return [(list(stack), weight) for stack, weight in self._stacks.items()]

    def is_empty(self) -> bool:
        return not self._stacks

    def max_depth(self) -> int:
        return max(map(len, self._stacks), default=0)

    def __len__(self) -> int:
        return len(self._stacks)

    def __repr__(self) -> str:
        return f"DictGSS(stacks={len(self._stacks)}, max_depth={self.max_depth()})"
