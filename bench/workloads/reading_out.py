"""Reading a value out: the JSON dump of its graph against json.dumps of the
same structure, and to_stacks against the dict baseline."""

from __future__ import annotations

import json

from dict_gss import DictGSS
from family import Family
from inputs import distinct_stacks, random_stacks
from timing import Case, Target
from veldra import Veldra


def timed(quick: bool) -> tuple[list[Case], list[Target]]:
    cases: list[Case] = []
    targets: list[Target] = []

    dumped = Veldra.from_unweighted(random_stacks(20_000))
    workload = f"_dump_json, {len(dumped._dump_structure()['nodes']) // 1000}k nodes"
    cases.append(Case(workload, "veldra", "g._dump_json()", {"g": dumped}, share=0.5))
    structure = {"dumps": json.dumps, "structure": dumped._dump_structure()}
    cases.append(Case(workload, "json.dumps alone", "dumps(structure, indent=2, default=repr)", structure, share=0.5))
    targets.append(Target((workload, "veldra"), (workload, "json.dumps alone"), 1 / 3, ">= 3x faster"))

    listed = distinct_stacks(4096)
    workload = "to_stacks 4096"
    cases.append(Case(workload, "veldra", "g.to_stacks()", {"g": Veldra.from_unweighted(listed)}))
    cases.append(Case(workload, "dict", "g.to_stacks()", {"g": DictGSS.from_unweighted(listed)}))
    targets.append(Target((workload, "veldra"), (workload, "dict"), 3, "<= 3x"))
    return cases, targets


FAMILY = Family(timed=timed)
