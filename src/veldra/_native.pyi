from collections.abc import Iterable, Sequence
from typing import Any, Final, Hashable, Protocol, final

__all__ = ["Veldra", "__version__"]

__version__: Final[str]


class _Joinable(Protocol):
    def join(self, other: Any, /) -> Any: ...

_Weight = _Joinable | None

def _reuse_freed_blocks(enabled: bool, /) -> bool:
    """Whether small freed blocks are kept for reuse; returns the previous setting. Off, every block comes from
    the interpreter's allocator, for tests that make allocations fail and for measurements that trace them."""

class _PanicException(BaseException):
    """An internal fault of veldra, or a value used on a thread that does not own it."""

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
        """Construct one bottom-to-top stack."""
    @classmethod
    def from_stacks(cls, entries: Iterable[tuple[Sequence[Hashable], _Weight]]) -> Veldra:
        """Construct from ``(stack, weight)`` pairs."""
    @classmethod
    def from_unweighted(cls, stacks: Iterable[Sequence[Hashable]]) -> Veldra:
        """Construct unweighted stacks, represented by the shared weight ``None``."""
    def with_stack(self, stack: Sequence[Hashable], weight: _Weight = None) -> Veldra:
        """Return a new value containing the existing alternatives plus ``stack``."""
    def merge(self, other: Veldra) -> Veldra:
        """Merge another Veldra into this one."""
    @classmethod
    def merge_all(cls, values: Iterable[Veldra]) -> Veldra:
        """Merge an iterable of Veldra values."""
    def push(self, value: Hashable) -> Veldra:
        """Push ``value`` onto every represented stack."""
    def pop(self) -> Veldra:
        """Pop one value, discarding empty alternatives."""
    def popn(self, count: int) -> Veldra:
        """Pop ``count`` values, discarding alternatives that underflow."""
    def top(self) -> Any:
        """Return the unique non-empty top value.

        Raises ``ValueError`` when the GSS is empty, has multiple possible tops,
        or also contains an empty-stack alternative.
        """
    def tops(self) -> set[Any]:
        """Return the distinct non-empty top values."""
    def has_empty_stack(self) -> bool:
        """Return whether an empty-stack alternative is present."""
    def retain_top(self, value: Hashable) -> Veldra:
        """Retain alternatives whose top equals ``value`` without popping it."""
    def retain_empty(self) -> Veldra:
        """Retain only empty-stack alternatives."""
    def pop_top(self, value: Hashable) -> Veldra:
        """Retain alternatives with matching top ``value`` and pop that top."""
    def pop_branches(self) -> list[tuple[Any, Veldra]]:
        """Return ``(top, remainder)`` pairs for every non-empty top branch."""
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
