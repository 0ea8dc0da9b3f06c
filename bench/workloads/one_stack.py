"""One-stack values: push, pop, with_stack and merge against the call floor."""

from __future__ import annotations

from typing import Any

from family import Family
from timing import Case, Target
from veldra import Veldra


def one_stack_namespace(cls: Any, depth: int = 10) -> dict[str, Any]:
    """One stack ``0, 1, ..., depth-1``; ``extra`` differs from it only at the
    top, and ``other`` holds that stack alone."""
    base = list(range(depth - 1))
    extra = [*base, depth]
    return {
        "v": cls.from_stack([*base, depth - 1]),
        "other": cls.from_stack(extra),
        "extra": extra,
        "pushed": 3,
    }


# The reference of the one-stack rows: a method call that does no work.
FLOOR = ("call floor", "veldra")

# The statements timed on one-stack values (`v` etc. from one_stack_namespace).
ONE_STACK_OPERATIONS: dict[str, str] = {
    "is_empty": "v.is_empty()",
    "push": "v.push(pushed)",
    "pop": "v.pop()",
    "with_stack": "v.with_stack(extra)",
    "merge": "v.merge(other)",
}


def timed(quick: bool) -> tuple[list[Case], list[Target]]:
    one = one_stack_namespace(Veldra)
    cases = [Case(*FLOOR, ONE_STACK_OPERATIONS["is_empty"], one)]
    targets = []
    for op, bound in (("push", 4), ("pop", 4), ("with_stack", 15), ("merge", 10)):
        case = Case(f"one stack d10: {op}", "veldra", ONE_STACK_OPERATIONS[op], one)
        cases.append(case)
        targets.append(Target(case.key, FLOOR, bound, f"<= {bound}x floor"))
    return cases, targets


FAMILY = Family(timed=timed, one_section=True)
