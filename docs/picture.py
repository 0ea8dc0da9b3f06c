"""Writes the DOT text of the README's picture: python docs/picture.py | dot -Tpng -o docs/graph.png"""

from veldra import Veldra, to_dot


class Labels:
    def __init__(self, *names: str) -> None:
        self.names = frozenset(names)

    def join(self, other: "Labels") -> "Labels":
        return Labels(*(self.names | other.names))

    def __repr__(self) -> str:
        return "{" + ", ".join(sorted(self.names)) + "}"


gss = Veldra.from_stacks([(["S", "a", "x"], Labels("p")), (["S", "b", "x"], Labels("q")), (["S"], Labels("r"))])
gss = gss.merge(Veldra.from_unweighted([["S", "c", "y"], ["S", "c", "z"]]))
print(to_dot(gss.push("t")))
