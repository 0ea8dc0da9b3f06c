"""A short tour of veldra: build alternatives, act on all of them at once, look inside."""

from __future__ import annotations

from veldra import Veldra


class Labels:
    """A weight: the set of readings a stack stands for. Joining is set union."""

    def __init__(self, *names: str) -> None:
        self.names = frozenset(names)

    def join(self, other: Labels) -> Labels:
        return Labels(*(self.names | other.names))

    def __repr__(self) -> str:
        return "Labels(" + ", ".join(sorted(self.names)) + ")"


def show(title: str, value: Veldra[str, Labels]) -> None:
    print(f"{title}: {value!r}")
    for stack, weight in value.to_stacks():
        print(f"    {stack}  {weight}")


# Two alternative stacks (bottom first) that share their bottom value.
gss = Veldra.from_stacks([(["S", "a"], Labels("one")), (["S", "b"], Labels("two"))])
show("start", gss)

# A GLR-style step: split by top, act on each branch, merge the results.
branches = gss.pop_branches()
print("tops:", sorted(top for top, _ in branches))
stepped = Veldra.merge_all(rest.push("X") for _, rest in branches)
show("each branch popped, X pushed, merged", stepped)

# Equal stacks collapse into one, joining their weights.
show("after pop_top('X')", stepped.pop_top("X"))

# push and pop act on every stack at once; values are persistent.
pushed = gss.push("c")
show("gss.push('c')", pushed)
show("gss is unchanged", gss)
show("pushed.popn(2)", pushed.popn(2))

print("joined weight:", pushed.joined_weight())
print("internal graph:")
print(pushed._dump_json(indent=1))
