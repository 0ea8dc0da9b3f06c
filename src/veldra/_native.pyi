from collections.abc import Iterable, Sequence
from typing import Any, Final, Hashable, Protocol, final

__all__ = ["Veldra", "__version__"]

__version__: Final[str]


class _Joinable(Protocol):
    def join(self, other: Any, /) -> Any: ...

_Weight = _Joinable | None

class _PanicException(BaseException):
    """Raised when a value is used on a thread other than the one that made
    it, and for a broken internal invariant. Derives from ``BaseException``
    directly, so ``except Exception`` does not catch it."""

@final
class Veldra:
    """A persistent collection of weighted stack alternatives.

    Stacks are ordered bottom-to-top. Stack values must be immutable and
    hashable. Weights may be ``None`` or objects whose ``join(other)`` method is
    associative, commutative, and idempotent.
    """

    def __new__(cls) -> Veldra: ...
    def __bool__(self) -> bool: ...
    @classmethod
    def from_stack(cls, stack: Sequence[Hashable], weight: _Weight = None) -> Veldra:
        """Construct one bottom-to-top stack.

        ``stack`` is any sequence but a ``str`` (``bytes`` give ints); each of
        its values must be hashable. ``weight`` is ``None`` or has ``join``.
        Costs the length of the stack.
        """
    @classmethod
    def from_stacks(cls, entries: Iterable[tuple[Sequence[Hashable], _Weight]]) -> Veldra:
        """Construct from ``(stack, weight)`` pairs.

        Equal stacks are kept once, their weights joined in the order given.
        Stacks with a common bottom share its nodes.
        """
    @classmethod
    def from_unweighted(cls, stacks: Iterable[Sequence[Hashable]]) -> Veldra:
        """Construct unweighted stacks, represented by the shared weight ``None``.

        The cheapest way to build many stacks: no weight per stack, no ``join``.
        """
    def with_stack(self, stack: Sequence[Hashable], weight: _Weight = None) -> Veldra:
        """Return a new value containing the existing alternatives plus ``stack``.

        If the value holds ``stack`` already, its weight becomes
        ``old.join(weight)``.
        """
    def merge(self, other: Veldra) -> Veldra:
        """Merge another Veldra into this one.

        Returns the union; a stack on both sides is kept once with the weights
        joined, this value's weight being the receiver of ``join``. Costs the
        part where the two graphs meet.
        """
    @classmethod
    def merge_all(cls, values: Iterable[Veldra]) -> Veldra:
        """Merge an iterable of Veldra values.

        Merges as a balanced tree of pairs, in the iterable's order; an empty
        iterable gives the empty value.
        """
    def push(self, value: Hashable) -> Veldra:
        """Push ``value`` onto every represented stack.

        Costs the same whatever the value holds. Pushing onto the empty value
        gives the empty value.
        """
    def pop(self) -> Veldra:
        """Pop one value, discarding empty alternatives.

        Stacks that become equal are kept once, with their weights joined.
        """
    def popn(self, count: int) -> Veldra:
        """Pop ``count`` values, discarding alternatives that underflow.

        The same as ``count`` calls of ``pop``, and never costlier. Raises
        ``ValueError`` for a negative count.
        """
    def top(self) -> Any:
        """Return the unique non-empty top value.

        Raises ``ValueError`` when the GSS is empty, has multiple possible tops,
        or also contains an empty-stack alternative.
        """
    def tops(self) -> set[Any]:
        """Return the distinct non-empty top values.

        An empty set for the empty value and for the empty stack alone.
        """
    def has_empty_stack(self) -> bool:
        """Return whether an empty-stack alternative is present."""
    def retain_top(self, value: Hashable) -> Veldra:
        """Retain alternatives whose top equals ``value`` without popping it.

        A value that is no top gives the empty value.
        """
    def retain_empty(self) -> Veldra:
        """Retain only empty-stack alternatives."""
    def pop_top(self, value: Hashable) -> Veldra:
        """Retain alternatives with matching top ``value`` and pop that top."""
    def pop_branches(self) -> list[tuple[Any, Veldra]]:
        """Return ``(top, remainder)`` pairs for every non-empty top branch.

        ``remainder`` is ``pop_top(top)``. The order of the pairs is the
        same from run to run but not promised.
        """
    def joined_weight(self) -> Any:
        """Join every represented path weight.

        Raises ``ValueError`` when the GSS is empty. The returned weight may
        itself be ``None`` for an unweighted Veldra.
        """
    def empty_weight(self) -> Any:
        """Return the joined weight of the empty stack.

        Raises ``ValueError`` when no empty-stack alternative exists. The
        returned weight may itself be ``None`` for an unweighted Veldra.
        """
    def to_stacks(self, max_stacks: int = 4096) -> list[tuple[list[Any], Any]]:
        """Materialize extensional ``(stack, weight)`` pairs.

        Raises ``OverflowError`` instead of silently truncating when more than
        ``max_stacks`` distinct stacks would be materialized.

        Each pair is a new list of the stack's values (the very objects given,
        bottom first) and its weight; a stack the graph holds along several
        paths is listed once, with the weights joined. Costs the stacks listed,
        not the paths of the graph.
        """
    def is_empty(self) -> bool:
        """Return whether no alternatives are represented."""
    def max_depth(self) -> int:
        """Return the maximum represented stack depth."""
    def _dump_structure(self) -> dict[str, Any]:
        """Return the internal shared graph as Python dictionaries and lists.

        This private diagnostic method exposes implementation details and may
        change without notice.
        """
    def _dump_json(self, indent: int = 2) -> str:
        """Return the internal shared graph as JSON.

        Values that are not directly JSON serializable are represented with
        ``repr``. This private diagnostic format may change without notice.
        """
