"""Making large values: from_unweighted against set(map(tuple)), its cost per
stack from 1k to 1M stacks, one weighted stack added to unweighted values of
growing size, and merge_all of one-stack values against the dict baseline."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from dict_gss import DictGSS
from family import Family
from inputs import SetWeight, one_stack_values, pooled_weights, random_stacks
from timing import Case, Target
from veldra import Veldra

# The statement timed on `stacks`, a list of stacks.
FROM_UNWEIGHTED = "Veldra.from_unweighted(stacks)"
# Its peer: what a dict baseline starts from.
SET_OF_TUPLES = "set(map(tuple, stacks))"


def weighted_stack_to_add() -> dict[str, Any]:
    """The ``stack`` and ``weight`` that the timed ``with_stack`` adds to
    unweighted values."""
    return {"stack": random_stacks(1, seed=4)[0], "weight": SetWeight(frozenset({0}))}


def merge_all_namespace(cls: Any, stacks: Sequence[list[int]], *, weighted: bool) -> dict[str, Any]:
    """``values``: one one-stack value per stack, weighted from the pool when
    ``weighted``; ``cls``: their class."""
    weights = pooled_weights(len(stacks)) if weighted else None
    return {"cls": cls, "values": one_stack_values(cls, stacks, weights)}


# The statement timed on merge_all_namespace.
MERGE_ALL = "cls.merge_all(values)"


def timed(quick: bool) -> tuple[list[Case], list[Target]]:
    cases: list[Case] = []
    targets: list[Target] = []
    stacks = random_stacks(100_000)

    workload = "from_unweighted 100k d10"
    cases.append(Case(workload, "veldra", FROM_UNWEIGHTED, {"Veldra": Veldra, "stacks": stacks}))
    cases.append(Case(workload, "set(map(tuple))", SET_OF_TUPLES, {"stacks": stacks}))
    targets.append(Target((workload, "veldra"), (workload, "set(map(tuple))"), 3, "<= 3x"))

    # Construction time per stack from 1k to 1M stacks: flat when it scales.
    workload = "from_unweighted per stack d10"
    sizes = ((1000, "1k"), (10_000, "10k"), (100_000, "100k")) + (() if quick else ((1_000_000, "1M"),))
    many = stacks if quick else random_stacks(sizes[-1][0])  # the first 100k are `stacks`
    for count, size in sizes:
        large = count == 1_000_000
        for variant, stmt in (("veldra", FROM_UNWEIGHTED), ("set(map(tuple))", SET_OF_TUPLES)):
            namespace = {"Veldra": Veldra, "stacks": many[:count]}
            cases.append(Case(workload, f"{variant} {size}", stmt, namespace, per=count, share=0.5 if large else 1.0))
        targets.append(Target((workload, f"veldra {size}"), (workload, f"set(map(tuple)) {size}"), None))
    largest = sizes[-1][1]
    targets.append(Target((workload, f"veldra {largest}"), (workload, "veldra 1k"), 1.5, "<= 1.5x"))

    # One weighted stack added to the first 1k, 16k and all of those stacks.
    workload = "weighted with_stack into unweighted d10"
    added = weighted_stack_to_add()
    for count, variant in ((1000, "1k stacks"), (16_000, "16k stacks"), (100_000, "100k stacks")):
        namespace = {"g": Veldra.from_unweighted(stacks[:count]), **added}
        cases.append(Case(workload, variant, "g.with_stack(stack, weight)", namespace, budgeted=True))
    targets.append(Target((workload, "16k stacks"), (workload, "1k stacks"), 20, "<= 20x"))
    # Adding one stack should cost about the same whatever the value holds.
    targets.append(Target((workload, "100k stacks"), (workload, "1k stacks"), 1.5, "<= 1.5x"))

    # merge_all of the random stacks as one-stack values, time per value.
    for weighted in (False, True):
        workload = "merge_all of one-stack d10" + (", weighted" if weighted else "")
        for count, size in ((10_000, "10k"), (100_000, "100k")):
            large = count == 100_000
            for variant, cls in (("dict", DictGSS), ("veldra", Veldra)):
                mine = cls is Veldra
                namespace = merge_all_namespace(cls, stacks[:count], weighted=weighted)
                share = 0.5 if large and mine else 1.0
                cases.append(
                    Case(workload, f"{variant} {size}", MERGE_ALL, namespace, per=count, share=share,
                         quick=not large, budgeted=mine)
                )
        targets.append(Target((workload, "veldra 10k"), (workload, "dict 10k"), None))
        targets.append(Target((workload, "veldra 100k"), (workload, "dict 100k"), 3, "<= 3x"))
        targets.append(Target((workload, "veldra 100k"), (workload, "veldra 10k"), 1.5, "<= 1.5x"))
    return cases, targets


FAMILY = Family(timed=timed)
