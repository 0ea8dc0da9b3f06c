"""A program that uses veldra with every result typed: `mypy --strict` passes
on it, so none of the results it returns is `Any` (tests/test_typing.py
checks it and runs it). Its annotations are evaluated when it runs, so
``Veldra[int, Cost]`` is used at run time too."""

from collections.abc import Iterable

from veldra import Veldra, pop_paths


class Cost:
    """The cheapest way to a stack: joining keeps the lower cost."""

    def __init__(self, amount: int) -> None:
        self.amount = amount

    def join(self, other: "Cost") -> "Cost":
        return self if self.amount <= other.amount else other


Routes = Veldra[int, Cost]


def routes(entries: Iterable[tuple[list[int], Cost]]) -> Routes:
    return Veldra.from_stacks(entries)


def only_top(value: Routes) -> int:
    return value.top()


def top_states(value: Routes) -> set[int]:
    return value.tops()


def cheapest(value: Routes) -> Cost:
    return value.joined_weight()


def cost_of_empty(value: Routes) -> Cost:
    return value.empty_weight()


def listing(value: Routes) -> list[tuple[list[int], Cost]]:
    return value.to_stacks()


def branches(value: Routes) -> dict[int, Routes]:
    return {top: rest for top, rest in value.pop_branches()}


def reductions(value: Routes, length: int) -> dict[tuple[int, ...], Routes]:
    return {popped: rest for popped, rest in pop_paths(value, length)}


def main() -> None:
    value = routes([([0, 1], Cost(3)), ([0, 2], Cost(5)), ([0, 1], Cost(2))])
    assert top_states(value) == {1, 2}
    assert cheapest(value).amount == 2
    assert sorted((stack, cost.amount) for stack, cost in listing(value)) == [([0, 1], 2), ([0, 2], 5)]

    split = branches(value)
    assert sorted(split) == [1, 2]
    assert only_top(split[1]) == only_top(split[2]) == 0
    assert sorted(reductions(value, 1)) == [(1,), (2,)] and top_states(reductions(value, 2)[(0, 1)]) == set()

    pushed: Routes = value.push(7).merge(Veldra.from_stack([7], Cost(9)))
    assert only_top(pushed) == 7
    assert top_states(pushed.pop_top(7)) == {1, 2}
    assert top_states(pushed.popn(2)) == {0}
    assert cost_of_empty(pushed.popn(1).with_stack([], Cost(4))).amount == 4

    empty: Routes = Veldra()
    subscripted = Veldra[int, Cost]()
    both: Routes = Veldra.merge_all([empty, subscripted, value.retain_top(2)])
    assert listing(both)[0][0] == [0, 2]

    # Omitting a weight on weighted stacks widens the weight type.
    mixed: Veldra[int, Cost | None] = value.with_stack([9])
    assert [weight for stack, weight in mixed.to_stacks() if stack == [9]] == [None]

    plain: Veldra[str, None] = Veldra.from_unweighted([["S", "a"], ["S", "b"]])
    top_names: set[str] = plain.tops()
    nothing: None = plain.joined_weight()
    assert top_names == {"a", "b"} and nothing is None
    assert Veldra.from_stack(["S"]).top() == "S"


if __name__ == "__main__":
    main()
