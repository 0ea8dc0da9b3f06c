"""Bytes a call keeps or needs at its peak, as tracemalloc sees them.

tracemalloc sees veldra's nodes: they come from the interpreter's allocator.
"""

from __future__ import annotations

import contextlib
import gc
import tracemalloc
from collections.abc import Callable, Iterator
from typing import Any

import veldra


@contextlib.contextmanager
def tracing() -> Iterator[None]:
    """tracemalloc on, with every block of veldra's taken from the allocator
    while it traces: a freed block kept from before would go unseen."""
    gc.collect()
    reuse = veldra._native._reuse_freed_blocks(False)
    tracemalloc.start()
    try:
        yield
    finally:
        tracemalloc.stop()
        veldra._native._reuse_freed_blocks(reuse)


def retained_bytes(build: Callable[[], Any]) -> tuple[int, Any]:
    """Bytes still allocated after ``build()`` returned, its result alive."""
    with tracing():
        before = tracemalloc.get_traced_memory()[0]
        result = build()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    return after - before, result


def peak_bytes(build: Callable[[], Any]) -> tuple[int, Any]:
    """The most bytes allocated at once while ``build()`` runs, and its result."""
    with tracing():
        result = build()
        peak = tracemalloc.get_traced_memory()[1]
    return peak, result
