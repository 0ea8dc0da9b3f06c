"""The families of benchmark rows, in the order of the table.

Each module declares its rows next to the builders of their inputs and ends
with ``FAMILY`` (family.py says what a family gives).  A new family is a new
module here and one entry in ``FAMILIES``: its timed rows print after those
of the families above it, its memory rows after theirs.
"""

from __future__ import annotations

import sys
from pathlib import Path

# The GLR example (examples/glr.py) is imported by plain name.
_EXAMPLES = str(Path(__file__).resolve().parents[2] / "examples")
if _EXAMPLES not in sys.path:
    sys.path.insert(0, _EXAMPLES)

from workloads import (  # noqa: E402
    alternatives,
    construction,
    deep_graphs,
    folds,
    forests,
    glr_recognizers,
    memory,
    one_stack,
    reading_out,
)

FAMILIES = [
    one_stack.FAMILY,
    alternatives.FAMILY,
    construction.FAMILY,
    folds.FAMILY,
    reading_out.FAMILY,
    glr_recognizers.FAMILY,
    forests.FAMILY,
    deep_graphs.FAMILY,
    memory.FAMILY,
]
