"""What a family of benchmark rows gives the runner (run.py).

A family is one module of ``workloads/`` that ends with ``FAMILY =
Family(...)``; ``workloads.FAMILIES`` lists them in the order of the table.
Every part is optional:

- ``timed(quick)``: the timed cases in the order of their rows, and their
  targets.  ``--quick`` leaves out the cases made with ``quick=False``.
- ``summary(by_key)``: rows worked out from the family's timed cases once
  they are timed (by ``(workload, variant)``), printed below its rows.
- ``one_section``: the family's timed and summary rows are printed as one
  section of the table; otherwise a run of workloads named alike up to the
  first colon ("1k alts: push", "1k alts: pop") is a section.
- ``measure(selected, quick)``: memory measurements, a dict merged into the
  run's "memory" (the keys must be the family's own); ``selected(name)``
  tells whether ``--only`` wants the row named ``name``.
- ``memory_rows(memory)``: the rows of those measurements, from the merged
  dict (skip what is not in it), printed after all the timed rows.

Building a family's cases may take a while; importing its module must not.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from report import Row
from timing import Case, Target

Selected = Callable[[str], bool]


@dataclass(frozen=True)
class Family:
    timed: Callable[[bool], tuple[list[Case], list[Target]]] | None = None
    summary: Callable[[dict[tuple[str, str], Case]], list[Row]] | None = None
    one_section: bool = False
    measure: Callable[[Selected, bool], dict[str, Any]] | None = None
    memory_rows: Callable[[dict[str, Any]], list[Row]] | None = None
