"""Graphs with long runs and many paths, where an operation must not cost
what the depth or the number of paths is: pushes onto a long weighted run,
pop/push and forks at its top, to_stacks and popn over graphs whose paths
outnumber their stacks, and a weighted GLR-like cycle after many steps."""

from __future__ import annotations

from typing import Any

from dict_gss import DictGSS
from family import Family
from inputs import SetWeight, push_run, pushed_values
from timing import Case, Target
from veldra import Veldra


def segment_root(cls: Any) -> Any:
    """A weighted run on top: two one-stack values that share their bottom and
    differ in top and weight, merged, with one value pushed."""
    left = cls.from_stack([1, 2, 3], SetWeight(frozenset({0})))
    right = cls.from_stack([1, 2, 4], SetWeight(frozenset({1})))
    return left.merge(right).push(5)


def weighted_run(cls: Any, depth: int) -> Any:
    """A weighted run ``depth`` values deep: ``segment_root`` with ``depth`` pushes."""
    return push_run(segment_root(cls), pushed_values(depth))


def pop_push_cycles(value: Any, count: int) -> Any:
    """``count`` times: pop one value and push another."""
    for _ in range(count):
        value = value.pop().push(7)
    return value


# The statements timed on a deep weighted run `r`, and how many cycles one
# pop/push statement makes.
RUN_CYCLES = 16
RUN_OPERATIONS: dict[str, str] = {
    "pop/push": f"pop_push_cycles(r, {RUN_CYCLES})",
    "fork": "r.push(1).merge(r.push(2))",
}


def doubling_paths(cls: Any, steps: int) -> Any:
    """``[0, 1]`` and ``[0, 2]``, then ``steps`` times: every stack with 9 pushed,
    merged with every stack with its top replaced by 9.  The graph's paths
    double at every step, while there are only ``3 * steps`` distinct stacks."""
    x = cls.from_unweighted([[0, 1], [0, 2]])
    for _ in range(steps):
        x = x.push(9).merge(x.pop().push(9))
    return x


def binary_stacks(cls: Any, steps: int) -> Any:
    """Every stack of ``steps`` values 0 and 1: 2**steps stacks, built by
    ``steps`` merges of a value with 0 pushed and with 1 pushed."""
    w = cls.from_stack([])
    for _ in range(steps):
        w = w.push(0).merge(w.push(1))
    return w


def pops(value: Any, count: int) -> Any:
    """``value`` popped ``count`` times, one pop after another."""
    for _ in range(count):
        value = value.pop()
    return value


# A weighted GLR-like cycle: 64 stacks with distinct weights on 8 tops; a
# step pops every top branch, pushes two values onto it (the second is the
# branch's next top) and merges the branches again.
CYCLE_TOPS = 8
CYCLE_STACKS = 64


def cycle_next_top(top: int) -> int:
    return (3 * top + 1) % CYCLE_TOPS


def cycle_start(cls: Any) -> Any:
    return cls.from_stacks(
        [([i, i % CYCLE_TOPS], SetWeight(frozenset({i}))) for i in range(CYCLE_STACKS)]
    )


def glr_cycle(value: Any, steps: int) -> Any:
    """``value`` after ``steps`` steps of the cycle."""
    for _ in range(steps):
        value = type(value).merge_all(
            [rest.push(top + CYCLE_TOPS).push(cycle_next_top(top)) for top, rest in value.pop_branches()]
        )
    return value


def glr_cycle_after(cls: Any, steps: int) -> Any:
    """The value ``glr_cycle(cycle_start(cls), steps)`` (the same graph), made
    with one run of pushes per branch instead of ``steps`` steps."""
    start = cycle_start(cls)
    if steps == 0:
        return start
    branches = []
    for top, rest in start.pop_branches():
        values: list[int] = []
        for _ in range(steps):
            values.append(top + CYCLE_TOPS)
            top = cycle_next_top(top)
        values.append(top)
        branches.append(push_run(rest, values))
    return cls.merge_all(branches)


def timed(quick: bool) -> tuple[list[Case], list[Target]]:
    cases: list[Case] = []
    targets: list[Target] = []

    root = segment_root(Veldra)
    workload = "push onto weighted run"
    for count, variant in ((10_000, "10k pushes"), (100_000, "100k pushes")):
        namespace = {"push_run": push_run, "root": root, "values": pushed_values(count)}
        cases.append(Case(workload, variant, "push_run(root, values)", namespace, per=count))
    targets.append(Target((workload, "100k pushes"), (workload, "10k pushes"), 1.5, "<= 1.5x"))

    for steps in (20, 30, 40):
        workload = f"doubling: to_stacks, {steps} steps"
        listed = [stack for stack, _ in doubling_paths(DictGSS, steps).to_stacks()]
        x = doubling_paths(Veldra, steps)
        cases.append(Case(workload, "veldra", "x.to_stacks()", {"x": x}, share=0.5, budgeted=True))
        cases.append(Case(workload, "set(map(tuple))", "set(map(tuple, stacks))", {"stacks": listed}))
    # The bound is set at the largest size, where the paths outnumber the stacks most.
    targets.append(Target((workload, "veldra"), (workload, "set(map(tuple))"), 20, "<= 20x"))

    popped = 20
    for steps in (22, 30, 40):
        workload = f"binary stacks: {steps} steps"
        namespace = {"w": binary_stacks(Veldra, steps), "pops": pops, "k": popped}
        cases.append(Case(workload, f"popn({popped})", "w.popn(k)", namespace, share=0.5, budgeted=True))
        cases.append(Case(workload, f"{popped} pops", "pops(w, k)", namespace))
        targets.append(Target((workload, f"popn({popped})"), (workload, f"{popped} pops"), 1.5, "<= 1.5x"))

    runs = {depth: weighted_run(Veldra, depth) for depth in (1000, 100_000)}
    for op, stmt in RUN_OPERATIONS.items():
        workload = f"weighted run: {op}"
        for depth, variant in ((1000, "1k deep"), (100_000, "100k deep")):
            namespace = {"r": runs[depth], "pop_push_cycles": pop_push_cycles}
            per = RUN_CYCLES if op == "pop/push" else 1
            cases.append(Case(workload, variant, stmt, namespace, per=per, budgeted=True))
        targets.append(Target((workload, "100k deep"), (workload, "1k deep"), 1.5, "<= 1.5x"))

    workload = "weighted glr cycle: step"
    cycle_steps = 16
    for steps, variant in ((1000, "after 1k steps"), (100_000, "after 100k steps")):
        namespace = {"glr_cycle": glr_cycle, "state": glr_cycle_after(Veldra, steps), "steps": cycle_steps}
        cases.append(Case(workload, variant, "glr_cycle(state, steps)", namespace, per=cycle_steps, budgeted=True))
    targets.append(Target((workload, "after 100k steps"), (workload, "after 1k steps"), 1.5, "<= 1.5x"))
    return cases, targets


FAMILY = Family(timed=timed)
