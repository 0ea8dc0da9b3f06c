"""1,000 alternatives that share their bottoms: push, pop, pop_top,
retain_top and merge against the dict baseline, weighted and not."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

from dict_gss import DictGSS
from family import Family
from inputs import distinct_weights, shared_bottom_stacks, stacks_constructor
from timing import Case, Target
from veldra import Veldra


def alts_constructor(
    cls: Any, stacks: Sequence[list[int]], *, weighted: bool, first_label: int = 0
) -> Callable[[], Any]:
    """The call that makes a value of ``stacks``: each with a weight of its own
    (labels from ``first_label`` up) when ``weighted``, else unweighted."""
    return stacks_constructor(cls, stacks, distinct_weights(len(stacks), first_label) if weighted else None)


def alts_namespace(
    cls: Any, *, weighted: bool, count: int = 1000, depth: int = 20, seed: int = 11
) -> dict[str, Any]:
    """``g``: ``count`` shared-bottom alternatives; ``other``: a value built the
    same way from another seed; ``top``: the top of the first stack;
    ``pushed``: a value of the alphabet."""
    mine = shared_bottom_stacks(count, depth, seed=seed)
    theirs = shared_bottom_stacks(count, depth, seed=seed + 1)
    g = alts_constructor(cls, mine, weighted=weighted)()
    other = alts_constructor(cls, theirs, weighted=weighted, first_label=count)()
    return {"g": g, "other": other, "top": mine[0][-1], "pushed": 5}


# The statements timed on the shared-bottom alternatives (alts_namespace).
ALT_OPERATIONS: dict[str, str] = {
    "push": "g.push(pushed)",
    "pop": "g.pop()",
    "pop_top": "g.pop_top(top)",
    "retain_top": "g.retain_top(top)",
    "merge": "g.merge(other)",
}


def timed(quick: bool) -> tuple[list[Case], list[Target]]:
    cases: list[Case] = []
    targets: list[Target] = []
    for weighted in (False, True):
        label = "1k alts weighted" if weighted else "1k alts"
        spaces = {name: alts_namespace(cls, weighted=weighted) for name, cls in (("veldra", Veldra), ("dict", DictGSS))}
        for op, stmt in ALT_OPERATIONS.items():
            workload = f"{label}: {op}"
            for variant, namespace in spaces.items():
                cases.append(Case(workload, variant, stmt, namespace))
            speedup = 100 if op == "push" else 2
            targets.append(Target((workload, "veldra"), (workload, "dict"), 1 / speedup, f">= {speedup}x faster"))
    return cases, targets


FAMILY = Family(timed=timed)
