"""Memory rows: the peak of the JSON dump per byte of its text, bytes per
push of a one-stack chain, bytes kept by 1,000 alternatives and by large
values against the dict baseline (with the growth of the peak RSS beside
them), and the peak of veldra's GLR recognizer against parglare's parser.

The bytes come from tracemalloc (traced_memory.py); the peak RSS from a
child process made for the one value it measures.
"""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import traceback
from collections.abc import Callable
from functools import partial
from pathlib import Path
from typing import Any

import glr
from dict_gss import DictGSS
from family import Family, Selected
from inputs import (
    pooled_weights,
    push_run,
    pushed_values,
    random_stacks,
    shared_bottom_stacks,
    shared_top_stacks,
    stacks_constructor,
    with_stack_constructor,
)
from report import Row, format_bytes
from traced_memory import peak_bytes, retained_bytes
from veldra import Veldra
from workloads.alternatives import alts_constructor
from workloads.glr_recognizers import GLR_SIZES, MIXED_COUNT, count_accepted, glr_inputs, glr_parsers, peers

try:
    import resource
except ImportError:  # not on Windows: the peak RSS rows are left out
    resource = None

BENCH = Path(__file__).resolve().parents[1]


def dump_peak_per_text(stack_count: int) -> float:
    """Peak bytes while ``_dump_json`` runs, beyond one piece of the text
    being copied out (64 KiB), per byte of the text it returns."""
    g = Veldra.from_unweighted(random_stacks(stack_count))
    peak, text = peak_bytes(g._dump_json)
    return (peak - 65536) / len(text)


def chain_bytes_per_push(count: int) -> float:
    values = pushed_values(count)
    start = Veldra.from_stack([0])
    size, _ = retained_bytes(lambda: push_run(start, values))
    return size / count


def cons_bytes_per_push(count: int) -> float:
    # The plain-Python linked stack, (value, rest) pairs, for comparison.
    values = pushed_values(count)

    def build() -> Any:
        stack: Any = None
        for item in values:
            stack = (item, stack)
        return stack

    size, _ = retained_bytes(build)
    return size / count


def alts_bytes(cls: Any, weighted: bool, count: int = 1000, depth: int = 20) -> int:
    stacks = shared_bottom_stacks(count, depth, seed=11)
    size, _ = retained_bytes(alts_constructor(cls, stacks, weighted=weighted))
    return size


# Values with little sharing, and one whose stacks share their top, by
# workload: how many stacks each holds, and the call that makes a value of
# a class holding ``count`` of them (its inputs made before the call).
STORES: dict[str, tuple[int, Callable[[Any, int], Callable[[], Any]]]] = {
    "memory: 100k d10": (100_000, lambda cls, count: stacks_constructor(cls, random_stacks(count))),
    "memory: 100k d10 weighted": (
        100_000,
        lambda cls, count: stacks_constructor(cls, random_stacks(count), pooled_weights(count)),
    ),
    "memory: 100k common top": (100_000, lambda cls, count: stacks_constructor(cls, shared_top_stacks(count))),
    "memory: 10k d100": (10_000, lambda cls, count: stacks_constructor(cls, random_stacks(count, depth=100))),
    "memory: 10k with_stack d10": (10_000, lambda cls, count: with_stack_constructor(cls, random_stacks(count))),
}
STORE_CLASSES: dict[str, Any] = {"veldra": Veldra, "dict": DictGSS}


def store_bytes(workload: str, variant: str, count: int | None = None) -> int:
    """Bytes kept by the value of a ``STORES`` workload (``count`` stacks, by
    default the workload's), made by ``variant``'s class."""
    default, constructor = STORES[workload]
    size, _ = retained_bytes(constructor(STORE_CLASSES[variant], count or default))
    return size


def print_rss_growth(workload: str, variant: str, count: int) -> None:
    """Print the bytes by which the peak RSS grows while a process makes the
    value of a ``STORES`` workload, its inputs made beforehand.  The process
    is a fork of this one: Linux carries the parent's peak over an exec, so
    a freshly started interpreter begins at the peak of whoever started it,
    while a fork begins at its own size."""
    assert resource is not None
    pid = os.fork()
    if pid:
        sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    try:
        build = STORES[workload][1](STORE_CLASSES[variant], count)
        gc.collect()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        value = build()  # noqa: F841 (alive until the peak is read)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        # ru_maxrss counts KiB on Linux, bytes on macOS.
        print((after - before) * (1 if sys.platform == "darwin" else 1024), flush=True)
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)
    os._exit(0)


def rss_growth(workload: str, variant: str, count: int | None = None) -> int:
    """``print_rss_growth`` run in a new interpreter (the one running this
    module), which holds nothing of this process's."""
    code = (
        f"import sys; sys.path.insert(0, {str(BENCH)!r}); from workloads import memory; "
        f"memory.print_rss_growth({workload!r}, {variant!r}, {count or STORES[workload][0]!r})"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode:
        raise RuntimeError(f"measuring the peak RSS of {workload!r} ({variant}) failed:\n{done.stderr}")
    return int(done.stdout)


def glr_peaks(selected: Selected, sum_terms: int) -> dict[str, dict[str, int]]:
    """Peak bytes of veldra's recognizer and of parglare's parser on the
    largest input of each GLR family (of the sums, the one of ``sum_terms``
    terms; of the mixed set, the peak over all of it), by workload and
    variant.  Each parser first parses a short sentence, so that what it
    builds once (tables by column, caches) is not counted."""
    parsers = {variant: accepts for variant, accepts in glr_parsers().items() if variant in ("veldra", "parglare")}
    for accepts in parsers.values():
        accepts(glr.tokenize("1 + 2"))
    largest = {family: max(sizes) for family, sizes in GLR_SIZES.items()} | {"sum": sum_terms, "mixed": MIXED_COUNT}
    peaks: dict[str, dict[str, int]] = {}
    for family, size in largest.items():
        workload = f"glr {family} {size}"
        if selected(f"memory: {workload} peak"):
            inputs = glr_inputs(family, size)
            peaks[workload] = {
                variant: peak_bytes(partial(count_accepted, accepts, inputs))[0] for variant, accepts in parsers.items()
            }
    return peaks


def measure(selected: Selected, quick: bool) -> dict[str, Any]:
    """The memory measurements ``--only`` selects; quick, a chain of 20k
    pushes instead of 200k and a sum of 40 terms instead of the largest."""
    chain_length = 20_000 if quick else 200_000
    sum_terms = 40 if quick else max(GLR_SIZES["sum"])
    results: dict[str, Any] = {}
    if selected("memory: _dump_json peak"):
        results["dump"] = dump_peak_per_text(20_000)
    if selected("memory: push chain"):
        results["chain_length"] = chain_length
        results["chain"] = chain_bytes_per_push(chain_length)
        results["cons"] = cons_bytes_per_push(chain_length)
    for weighted, suffix in ((False, ""), (True, " weighted")):
        if selected(f"memory: 1k alts{suffix}"):
            results[f"veldra{suffix}"] = alts_bytes(Veldra, weighted)
            results[f"dict{suffix}"] = alts_bytes(DictGSS, weighted)
    for workload, (count, _) in STORES.items():
        if selected(workload):
            measured = {"stacks": count}
            for variant in STORE_CLASSES:
                measured[variant] = store_bytes(workload, variant)
                if resource is not None:
                    measured[f"{variant} RSS"] = rss_growth(workload, variant)
            results.setdefault("stores", {})[workload] = measured
    if peers is not None:
        results["glr peaks"] = glr_peaks(selected, sum_terms)
    return results


def memory_rows(results: dict[str, Any]) -> list[Row]:
    rows = []
    if "dump" in results:
        per = results["dump"]
        rows.append(
            Row("memory: _dump_json peak", "veldra", f"{per:.2f}x text", target="<= 2x", holds="yes" if per <= 2 else "NO")
        )
    if "chain" in results:
        per = results["chain"]
        label = f"memory: {results['chain_length'] / 1000:g}k-push chain"
        rows.append(Row(label, "veldra", f"{per:.1f} B/push", target="<= 96 B", holds="yes" if per <= 96 else "NO"))
        rows.append(Row(label, "(value, rest) tuples", f"{results['cons']:.1f} B/push"))
    for label, suffix in (("memory: 1k alts", ""), ("memory: 1k alts weighted", " weighted")):
        if f"dict{suffix}" in results:
            mine, theirs = results[f"veldra{suffix}"], results[f"dict{suffix}"]
            rows.append(Row(label, "dict", format_bytes(theirs)))
            rows.append(
                Row(
                    label,
                    "veldra",
                    format_bytes(mine),
                    ratio=f"{mine / theirs:.3g}",
                    target="< dict",
                    holds="yes" if mine < theirs else "NO",
                )
            )
    for workload, measured in results.get("stores", {}).items():
        count = measured["stacks"]
        # The traced bytes kept, with the target; then the peak RSS growth beside them.
        for suffix in ("", " RSS"):
            if f"dict{suffix}" not in measured:
                continue
            mine, theirs = measured[f"veldra{suffix}"], measured[f"dict{suffix}"]
            rows.append(Row(workload, f"dict{suffix}", f"{theirs / count:.0f} B/stack"))
            row = Row(workload, f"veldra{suffix}", f"{mine / count:.0f} B/stack")
            if theirs > 0:
                row.ratio = f"{mine / theirs:.3g}"
            if not suffix:
                row.target, row.holds = "< dict", "yes" if mine < theirs else "NO"
            rows.append(row)
    for workload, peaks in results.get("glr peaks", {}).items():
        label = f"memory: {workload} peak"
        mine, theirs = peaks["veldra"], peaks["parglare"]
        rows.append(Row(label, "parglare", format_bytes(theirs)))
        ratio = mine / theirs
        holds = "yes" if ratio <= 1 / 50 else "NO"
        rows.append(Row(label, "veldra", format_bytes(mine), ratio=f"{ratio:.3g}", target="<= 1/50", holds=holds))
    return rows


FAMILY = Family(measure=measure, memory_rows=memory_rows)
