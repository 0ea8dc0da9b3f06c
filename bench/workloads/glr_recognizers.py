"""The GLR example's recognizer (examples/glr.py) on veldra and on the dict
baseline, against parglare's GLR parser and lark's Earley parser (the peers,
peers.py) and the tutorial's loop written plainly (plain_glr.py), on sums,
nested parentheses and negations of growing size and on a seeded set of
mixed expressions.  The growth rows below them compare how veldra's and
the dict's times grow with the size of the input."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from functools import partial

import glr
import plain_glr
from dict_gss import DictGSS
from expressions import mixed_expressions
from family import Family
from report import Row, growth_rows
from timing import Case, Target
from veldra import Veldra

try:
    import peers
except ImportError:  # parglare or lark is missing: the bench extra is not installed
    peers = None


def glr_text(family: str, size: int) -> str:
    """An input of the GLR recognizer: ``sum`` is "1 + 1 + ... + 1" with
    ``size`` terms, ``paren`` is "((...(1)...))" and ``neg`` is
    "-(-(...-(1)...))", each nested ``size`` deep."""
    if family == "sum":
        return " + ".join(["1"] * size)
    if family == "paren":
        return "(" * size + "1" + ")" * size
    if family == "neg":
        return "-(" * size + "1" + ")" * size
    raise ValueError(f"unknown GLR input family {family!r}")


GLR_SIZES: dict[str, tuple[int, ...]] = {
    "sum": (20, 40, 80, 160),
    "paren": (50, 100, 200, 400),
    "neg": (50, 100, 200, 400),
}
MIXED_COUNT = 40
GLR_WORKLOADS = [(family, size) for family, sizes in GLR_SIZES.items() for size in sizes] + [("mixed", MIXED_COUNT)]


def glr_inputs(family: str, size: int) -> list[list[str]]:
    """The token lists of one GLR workload: for the family "mixed" the seeded
    set of ``size`` sentences and broken copies, else the one sentence of
    ``glr_text``."""
    if family == "mixed":
        return mixed_expressions(size)
    return [glr.tokenize(glr_text(family, size))]


def glr_parsers(with_peers: bool = True) -> dict[str, Callable[[list[str]], bool]]:
    """The recognizers the GLR workloads compare, by variant: the example's
    driver on veldra and on the dict baseline, and the peer parsers when
    the bench extra is installed and ``with_peers`` (building them takes a
    while)."""
    parsers: dict[str, Callable[[list[str]], bool]] = {
        "veldra": partial(glr.recognize, gss_class=Veldra),
        "dict": partial(glr.recognize, gss_class=DictGSS),
    }
    if peers is not None and with_peers:
        parsers["parglare"] = peers.ParglareGLR().accepts
        parsers["lark earley"] = peers.LarkEarley().accepts
    return parsers


def plain_glr_parsers(with_dict: bool = True) -> dict[str, Callable[[list[str]], bool]]:
    """The tutorial's loop written plainly (plain_glr.py) on veldra and, with
    ``with_dict``, on the dict baseline."""
    parsers: dict[str, Callable[[list[str]], bool]] = {}
    if with_dict:  # listed first: the table shows a reference above the rows that refer to it
        parsers["plain dict"] = partial(plain_glr.recognize, gss_class=DictGSS)
    parsers["plain veldra"] = partial(plain_glr.recognize, gss_class=Veldra)
    return parsers


def count_accepted(accepts: Callable[[list[str]], bool], inputs: Sequence[list[str]]) -> int:
    """How many of ``inputs`` ``accepts`` accepts (what every GLR case times)."""
    return sum(map(accepts, inputs))


# The statement every GLR case times, with `accepts` one of glr_parsers().
GLR_STATEMENT = "count_accepted(accepts, inputs)"


def timed(quick: bool) -> tuple[list[Case], list[Target]]:
    cases: list[Case] = []
    targets: list[Target] = []
    parsers = glr_parsers()
    for family, size in GLR_WORKLOADS:
        workload = f"glr {family} {size}"
        inputs = glr_inputs(family, size)
        slow = family == "sum" and size >= 160
        share = 0.25 if slow else 0.5 if family == "sum" and size >= 80 else 1.0
        for variant, accepts in parsers.items():
            namespace = {"count_accepted": count_accepted, "accepts": accepts, "inputs": inputs}
            cases.append(Case(workload, variant, GLR_STATEMENT, namespace, share=share, quick=not slow))
        targets.append(Target((workload, "veldra"), (workload, "dict"), 0.5, ">= 2x faster"))
        if peers is not None:
            # The peers' rows show their time over veldra's.
            speedup = 10 if family == "sum" and size >= 80 else 5
            targets.append(Target((workload, "parglare"), (workload, "veldra"), speedup, f">= {speedup}x veldra", True))
            targets.append(Target((workload, "lark earley"), (workload, "veldra"), None))
        # The tutorial's loop written plainly, merging every piece into an
        # accumulator; on the dict of tuples too at the largest sum.
        plain = plain_glr_parsers(with_dict=(family, size) == ("sum", max(GLR_SIZES["sum"])))
        for variant, accepts in plain.items():
            namespace = {"count_accepted": count_accepted, "accepts": accepts, "inputs": inputs}
            cases.append(Case(workload, variant, GLR_STATEMENT, namespace, share=share, quick=not slow))
        targets.append(Target((workload, "plain veldra"), (workload, "veldra"), 1.5, "<= 1.5x tuned"))
        if "plain dict" in plain:
            targets.append(Target((workload, "plain veldra"), (workload, "plain dict"), 0.1, ">= 10x faster"))
    return cases, targets


def summary(by_key: dict[tuple[str, str], Case]) -> list[Row]:
    return growth_rows(by_key, "glr", GLR_SIZES)


FAMILY = Family(timed=timed, summary=summary, one_section=True)
