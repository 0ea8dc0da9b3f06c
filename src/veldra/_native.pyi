from collections.abc import Hashable, Iterable, Sequence
from types import GenericAlias
from typing import TYPE_CHECKING, Any, Final, Generic, Protocol, TypeVar, final, overload

__all__ = ["Veldra", "__version__"]

__version__: Final[str]


class _Joinable(Protocol):
    """A weight other than ``None``: its ``join`` must be associative,
    commutative and idempotent, and returns the joined weight."""

    def join(self, other: Any, /) -> Any: ...

# The type of the stack values, and the type of the weights, of a Veldra;
# the constructors, which make new ones, have their own.
_V = TypeVar("_V", bound=Hashable)
_W = TypeVar("_W", bound=_Joinable | None)
_Value = TypeVar("_Value", bound=Hashable)
_Weight = TypeVar("_Weight", bound=_Joinable | None)

def _reuse_freed_blocks(enabled: bool, /) -> bool:
    """Whether small freed blocks are kept for reuse; returns the previous setting. Off, every block comes from
    the interpreter's allocator, for tests that make allocations fail and for measurements that trace them."""

class _PanicException(BaseException):
    """An internal fault of veldra, or a value used on a thread that does not own it."""

# Each docstring below opens with the one the method carries at run time
# (src/python/methods.cpp); what follows the first blank line after it is
# for readers of this file and of the API reference.
#
# A method with overloads is written twice: type checkers read the
# overloads, and the documentation generator, which keeps a method only when
# it has a plain definition, reads the definition under `not TYPE_CHECKING`
# with the docstring.

@final
class Veldra(Generic[_V, _W]):
    """A persistent collection of weighted stack alternatives.

    Stacks are ordered bottom-to-top. Stack values must be immutable and
    hashable. Weights may be ``None`` or objects whose ``join(other)`` method is
    associative, commutative, and idempotent.

    For type checkers the class is generic: a ``Veldra[V, W]`` holds stack
    values of type ``V`` and weights of type ``W`` (``None`` for unweighted
    stacks), so that ``top()`` gives a ``V`` and ``joined_weight()`` a ``W``.
    The constructors infer both from their arguments. ``Veldra()`` has no
    arguments to infer them from: annotate the variable, as for ``set()``, or
    subscript the class, ``Veldra[int, None]()``.

    Every operation returns a new value and leaves its operands as they
    were. A method called on a thread other than the one that made the value
    raises ``veldra.PanicException``, which derives from ``BaseException``.
    Running out of memory raises ``MemoryError`` and leaves every value as it
    was. An exception raised by ``__eq__`` of a stack value or by ``join`` of
    a weight surfaces once the operation has run to its end.
    """

    def __new__(cls) -> Veldra[_V, _W]: ...
    def __bool__(self) -> bool: ...
    @overload
    @classmethod
    def from_stack(cls, stack: Sequence[_Value], weight: None = None) -> Veldra[_Value, None]: ...
    @overload
    @classmethod
    def from_stack(cls, stack: Sequence[_Value], weight: _Weight) -> Veldra[_Value, _Weight]: ...
    if not TYPE_CHECKING:
        @classmethod
        def from_stack(cls, stack, weight=None):
            """Construct one bottom-to-top stack.

            Returns a value holding the one stack ``stack``, bottom first, with
            the weight ``weight``. ``stack`` may be any sequence but a ``str``
            (``bytes`` give their ints); its values are copied in, so changing
            it afterwards changes nothing. Costs the length of ``stack``: each
            value is hashed once. Omitting ``weight`` gives a ``Veldra[V, None]``.

            Raises:
                TypeError: ``stack`` is a ``str`` (``"Can't extract `str` to `Vec`"``)
                    or not a sequence; a value has no hash, or its ``__hash__``
                    raises an ``Exception`` ("stack values must be hashable");
                    ``weight`` is neither ``None`` nor has a ``join`` attribute
                    ("weights must be None or provide join(other)").

            Examples:
                >>> Veldra.from_stack([1, 2]).to_stacks()
                [([1, 2], None)]
            """
    @classmethod
    def from_stacks(cls, entries: Iterable[tuple[Sequence[_Value], _Weight]]) -> Veldra[_Value, _Weight]:
        """Construct from ``(stack, weight)`` pairs.

        Returns a value holding every stack given, bottom first, with its
        weight. A stack given more than once is held once, its weights joined
        in the order given (the earlier one receives). ``entries`` is read
        once, in order, and nothing of it is kept. Costs the total length of
        the stacks (common bottoms are read into one trie) plus the union of
        one node per stack, as ``merge_all`` of them, and one ``join`` per
        stack given again.

        Raises:
            TypeError: ``entries`` is not iterable; an entry is not a ``tuple``
                ("'list' object is not an instance of 'tuple'"); a stack is a
                ``str`` or not a sequence, a value has no hash, or a weight has
                no ``join``, as for ``from_stack``. Entries are checked in order
                and reading stops at the first bad one.
            ValueError: an entry is a tuple of another length than 2 ("expected
                tuple of length 2, but got tuple of length 3").

        Examples:
            >>> Veldra.from_stacks([([1], None), ([1, 2], None)]).to_stacks()
            [([1], None), ([1, 2], None)]
        """
    @classmethod
    def from_unweighted(cls, stacks: Iterable[Sequence[_Value]]) -> Veldra[_Value, None]:
        """Construct unweighted stacks, represented by the shared weight ``None``.

        Returns a value holding every stack of ``stacks``, bottom first, each
        with the weight ``None``; a stack given twice is held once. ``stacks``
        is read once and nothing of it is kept. Costs the total length of the
        stacks (common bottoms are read into one trie) plus the union of one
        node per stack, as ``merge_all`` of them; no ``join`` is called.

        Raises:
            TypeError: ``stacks`` is not iterable; a stack is a ``str``
                (``"Can't extract `str` to `Vec`"``) or not a sequence; a value
                has no hash ("stack values must be hashable").

        Examples:
            >>> Veldra.from_unweighted([[1, 2], [1, 3]]).tops()
            {2, 3}
        """
    @overload
    def with_stack(self, stack: Sequence[_V], weight: None = None) -> Veldra[_V, _W | None]: ...
    @overload
    def with_stack(self, stack: Sequence[_V], weight: _W) -> Veldra[_V, _W]: ...
    if not TYPE_CHECKING:
        def with_stack(self, stack, weight=None):
            """Return a new value containing the existing alternatives plus ``stack``.

            Returns the union of this value and the one stack ``stack`` (bottom
            first) with ``weight``: where this value already holds ``stack``,
            the weights are joined, this value's receiving. This value is
            unchanged. Costs the length of ``stack`` plus the merge of this
            value with that one stack. Omitting ``weight`` on a
            ``Veldra[V, W]`` gives a ``Veldra[V, W | None]``.

            Raises:
                TypeError: ``stack`` or ``weight`` is refused, as by
                    ``from_stack``.
                veldra.PanicException: this value belongs to another thread.

            Examples:
                >>> Veldra.from_stack([1]).with_stack([2]).to_stacks()
                [([1], None), ([2], None)]
            """
    def merge(self, other: Veldra[_V, _W]) -> Veldra[_V, _W]:
        """Merge another Veldra into this one.

        Returns the union of the stacks of both values. A stack that both
        hold is kept once, its weights joined (this value's receives). Neither
        value changes. Costs the part where the two graphs meet: the nodes
        both reach by reading the same values from the top, each pair merged
        once; what only one side holds is shared untouched. Merging a value
        with itself or with an empty value costs a constant.

        Raises:
            TypeError: ``other`` is not a ``Veldra`` ("'int' object is not an
                instance of 'Veldra'").
            veldra.PanicException: either value belongs to another thread.

        Examples:
            >>> Veldra.from_stack([1]).merge(Veldra.from_stack([2])).tops()
            {1, 2}
        """
    @classmethod
    def merge_all(cls, values: Iterable[Veldra[_Value, _Weight]]) -> Veldra[_Value, _Weight]:
        """Merge an iterable of Veldra values.

        Returns the union of the stacks of all the values, an empty value when
        there are none. Stacks held more than once are kept once, their weights
        joined in the order of ``values`` (earlier ones receive). The values are
        unchanged. Every item is checked before anything is merged, then the
        values are merged as a balanced tree of pairs: each takes part in about
        log2(n) merges.

        Raises:
            TypeError: ``values`` is not iterable, or an item is not a ``Veldra``
                ("'int' object is not an instance of 'Veldra'").
            veldra.PanicException: an item belongs to another thread.

        Examples:
            >>> Veldra.merge_all(Veldra.from_stack([n]) for n in range(3)).tops()
            {0, 1, 2}
        """
    def push(self, value: _V) -> Veldra[_V, _W]:
        """Push ``value`` onto every represented stack.

        Returns the stacks of this value, each with ``value`` on top and its
        weight unchanged; the empty stack becomes ``[value]``. This value is
        unchanged. Costs a constant, whatever the graph holds: one or two new
        nodes over the old root. ``value`` is hashed once.

        Raises:
            TypeError: ``value`` has no hash, or its ``__hash__`` raises an
                ``Exception`` ("stack values must be hashable").
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_unweighted([[1], [2]]).push(0).to_stacks()
            [([1, 0], None), ([2, 0], None)]
        """
    def pop(self) -> Veldra[_V, _W]:
        """Pop one value, discarding empty alternatives.

        Returns the stacks of this value with their top value removed; the
        empty stack has none and is dropped. Stacks that become equal are kept
        once, their weights joined. This value is unchanged. Costs a constant
        where the graph starts with a run of values that every stack shares;
        otherwise the union of what lies below the top values, as
        ``merge_all`` of them.

        Raises:
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_unweighted([[1, 2], [1, 3], []]).pop().to_stacks()
            [([1], None)]
        """
    def popn(self, count: int) -> Veldra[_V, _W]:
        """Pop ``count`` values, discarding alternatives that underflow.

        Returns the stacks of this value with their top ``count`` values
        removed; stacks shorter than ``count`` are dropped, and stacks that
        become equal are kept once, their weights joined. ``popn(0)`` keeps
        every stack. This value is unchanged. Costs at most what ``count``
        successive ``pop()`` calls cost; runs of values that every stack shares
        are skipped at once.

        Raises:
            ValueError: ``count`` is negative ("count must be non-negative").
            TypeError: ``count`` is not an integer.
            OverflowError: ``count`` does not fit in 64 bits.
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_unweighted([[1, 2, 3], [4]]).popn(2).to_stacks()
            [([1], None)]
        """
    def top(self) -> _V:
        """Return the unique non-empty top value.

        Raises ``ValueError`` when the GSS is empty, has multiple possible tops,
        or also contains an empty-stack alternative.

        Returns the value on top of every stack when all stacks have the same
        top and none is empty; ``tops()`` answers in the other cases. This
        value is unchanged. Costs a constant.

        Raises:
            ValueError: no stack, stacks with different tops, or the empty stack
                beside the others ("the GSS does not have one exclusive top
                value").
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_unweighted([[1, 2], [3, 2]]).top()
            2
        """
    def tops(self) -> set[_V]:
        """Return the distinct non-empty top values.

        Returns a new ``set`` of the values on top of the stacks: empty when
        there are no stacks or only the empty stack. This value is unchanged.
        Costs the number of top values; building the set hashes each, the only
        place where values are hashed again.

        Raises:
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_unweighted([[1, 2], [3], []]).tops()
            {2, 3}
        """
    def has_empty_stack(self) -> bool:
        """Return whether an empty-stack alternative is present.

        Returns ``True`` when one of the stacks is the empty stack. This value
        is unchanged. Costs a constant.

        Raises:
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_unweighted([[], [1]]).has_empty_stack()
            True
        """
    def retain_top(self, value: _V) -> Veldra[_V, _W]:
        """Retain alternatives whose top equals ``value`` without popping it.

        Returns the stacks of this value whose top value equals ``value``,
        with ``value`` still on top and their weights unchanged; the others,
        and the empty stack, are dropped. This value is unchanged. Costs a
        constant, one lookup by hash, except where several alternatives lie
        below ``value`` without a weight of their own: then their union.

        Raises:
            TypeError: ``value`` has no hash, or its ``__hash__`` raises an
                ``Exception`` ("stack values must be hashable").
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_unweighted([[1, 2], [1, 3]]).retain_top(2).to_stacks()
            [([1, 2], None)]
        """
    def retain_empty(self) -> Veldra[_V, _W]:
        """Retain only empty-stack alternatives.

        Returns the empty stack with its weight when this value holds it, and
        an empty value otherwise. This value is unchanged. Costs a constant.

        Raises:
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_unweighted([[], [1]]).retain_empty().to_stacks()
            [([], None)]
        """
    def pop_top(self, value: _V) -> Veldra[_V, _W]:
        """Retain alternatives with matching top ``value`` and pop that top.

        Returns what ``retain_top(value).pop()`` returns, in one step: the
        stacks whose top equals ``value``, with that top removed; stacks that
        become equal are kept once, their weights joined. This value is
        unchanged. Costs the merge of the alternatives below ``value``.

        Raises:
            TypeError: ``value`` has no hash, or its ``__hash__`` raises an
                ``Exception`` ("stack values must be hashable").
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_unweighted([[1, 2], [3, 2], [4]]).pop_top(2).tops()
            {1, 3}
        """
    def pop_branches(self) -> list[tuple[_V, Veldra[_V, _W]]]:
        """Return ``(top, remainder)`` pairs for every non-empty top branch.

        Returns a new list with one pair per distinct top value: the value,
        and ``pop_top(value)`` of this value. The empty stack belongs to no
        branch. This value is unchanged. Costs one ``pop_top`` per top value.

        Raises:
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> [(top, rest.to_stacks()) for top, rest in Veldra.from_stack([1, 2]).pop_branches()]
            [(2, [([1], None)])]
        """
    def joined_weight(self) -> _W:
        """Join every represented path weight.

        Raises ``ValueError`` when the GSS is empty. The returned weight may
        itself be ``None`` for an unweighted Veldra.

        Returns the join of the weights of all the stacks, the empty stack's
        included. This value is unchanged. Costs each weighted node of the
        graph once, plus at most one ``join`` per weight met; stacks that
        carry one weight object together are not visited.

        Raises:
            ValueError: there are no stacks ("the GSS is empty").
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> print(Veldra.from_unweighted([[1], [2]]).joined_weight())
            None
        """
    def empty_weight(self) -> _W:
        """Return the joined weight of the empty stack.

        Raises ``ValueError`` when no empty-stack alternative exists. The
        returned weight may itself be ``None`` for an unweighted Veldra.

        Returns the weight of the empty stack, the join of the weights it was
        given along different paths. This value is unchanged. Costs the
        weights of the empty stack at the root, joined.

        Raises:
            ValueError: the empty stack is not among the stacks ("the GSS has no
                empty-stack alternative").
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> print(Veldra.from_unweighted([[], [1]]).empty_weight())
            None
        """
    def to_stacks(self, max_stacks: int = 4096) -> list[tuple[list[_V], _W]]:
        """Materialize extensional ``(stack, weight)`` pairs.

        Raises ``OverflowError`` instead of silently truncating when more than
        ``max_stacks`` distinct stacks would be materialized.

        Returns a new list with one ``(stack, weight)`` pair per distinct
        stack: the stack as a new list, bottom first, and its weight, joined
        where the graph holds the stack along several paths. This value is
        unchanged. Costs the answer: the total length of the stacks listed plus
        the part of the graph they are read from, however many paths lead to
        them; it stops at the first stack beyond ``max_stacks``.

        Raises:
            OverflowError: there are more than ``max_stacks`` distinct stacks
                ("the GSS contains more than 4096 distinct stacks; increase
                max_stacks"), or ``max_stacks`` is negative or does not fit in
                64 bits.
            TypeError: ``max_stacks`` is not an integer.
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_stack([1, 2]).push(3).to_stacks()
            [([1, 2, 3], None)]
        """
    def is_empty(self) -> bool:
        """Return whether no alternatives are represented.

        Returns ``True`` when the value holds no stack at all; a value holding
        only the empty stack is not empty. ``bool(value)`` is the opposite.
        This value is unchanged. Costs a constant.

        Raises:
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra().is_empty(), Veldra.from_stack([]).is_empty()
            (True, False)
        """
    def max_depth(self) -> int:
        """Return the maximum represented stack depth.

        Returns the length of the longest stack, ``0`` when there are none.
        This value is unchanged. Costs a constant.

        Raises:
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_unweighted([[1], [2, 3]]).max_depth()
            2
        """
    def _dump_structure(self) -> dict[str, Any]:
        """Return the internal shared graph as Python dictionaries and lists.

        This private diagnostic method exposes implementation details and may
        change without notice.

        Returns a new dictionary with the schema name, the root's id, and the
        lists of nodes, edges and weights of the graph (schema
        ``veldra/internal-structure/v1``). This value is unchanged. Costs the
        graph: each node, edge and weight once, however many paths it holds.

        Raises:
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_stack([1])._dump_structure()["schema"]
            'veldra/internal-structure/v1'
        """
    def _dump_json(self, indent: int = 2) -> str:
        """Return the internal shared graph as JSON.

        Values that are not directly JSON serializable are represented with
        ``repr``. This private diagnostic format may change without notice.

        Returns the text of what ``_dump_structure()`` returns, indented by
        ``indent`` spaces per level. This value is unchanged. Costs the graph,
        each node, edge and weight once, and the length of the text.

        Raises:
            OverflowError: ``indent`` is negative or does not fit in 64 bits.
            TypeError: ``indent`` is not an integer.
            veldra.PanicException: this value belongs to another thread.

        Examples:
            >>> Veldra.from_stack([1])._dump_json().startswith('{\\n  "schema"')
            True
        """
    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """Return ``Veldra[item]`` as a ``types.GenericAlias``, for annotations evaluated at run time.

        Type checkers read ``Veldra[V, W]`` from the class's type parameters;
        this method lets the same expression run: in a type alias, a ``cast``,
        or annotations that ``typing.get_type_hints`` evaluates. Calling the
        alias makes a plain empty ``Veldra``; ``isinstance`` refuses it, as it
        refuses every parameterized generic.

        Examples:
            >>> Veldra[int, None]
            veldra._native.Veldra[int, None]
        """

def pop_paths(
    value: Veldra[_V, _W], count: int, max_paths: int = 4096
) -> list[tuple[tuple[_V, ...], Veldra[_V, _W]]]:
    """Return ``(popped, remainder)`` for every distinct sequence of ``count`` top values.

    ``popped`` is the sequence as a tuple, bottom first; ``remainder`` holds the
    stacks that have it on top, with it popped. Stacks shorter than ``count``
    are left out. Raises ``OverflowError`` when there are more than
    ``max_paths`` sequences.

    What a reduction by a rule of length ``count`` needs: the popped values
    (in rule order) together with the stacks they were popped from. The pairs
    are those of popping one level at a time with ``pop_branches``, branch by
    branch, in that order, so each remainder and its weights are the ones
    that loop would give; no sequence is listed twice, and an empty value
    gives ``[]``. ``value`` is unchanged. Costs the answer: one
    ``pop_branches`` of every distinct sequence of fewer than ``count`` top
    values that some stack continues, plus ``count`` per sequence listed. Two
    paths of the graph that spell the same sequence are listed once, but
    distinct sequences can be exponentially many in ``count``: ``max_paths``
    bounds them, and the walk stops as soon as more are certain, before any
    result is built.

    Raises:
        OverflowError: there are more than ``max_paths`` distinct sequences
            ("the GSS has more than 4096 distinct sequences of 3 top values;
            increase max_paths"), or ``max_paths`` is negative or does not fit
            in 64 bits.
        ValueError: ``count`` is negative ("count must be non-negative").
        TypeError: ``value`` is not a ``Veldra``, or ``count`` or ``max_paths``
            is not an integer.
        veldra.PanicException: ``value`` belongs to another thread.

    Examples:
        >>> stacks = Veldra.from_unweighted([[0, "a", 1], [2, "a", 1], [3]])
        >>> [(popped, rest.to_stacks()) for popped, rest in pop_paths(stacks, 2)]
        [(('a', 1), [([0], None), ([2], None)])]
    """
