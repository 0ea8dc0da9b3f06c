"""Threads that the interpreter ends while it finalises.

At exit, a daemon thread that asks for the interpreter lock back is ended
by unwinding its stack from inside the Python code it runs. When that code
is a callback of a method (join, ==, a truth test, hashing, iteration) or
a finaliser of an object the module lets go of, the unwind crosses the
module's native frames without the lock: the process must still exit
cleanly, every time.
"""

import subprocess
import sys

import pytest

from wheel_env import clean_env, on_each_interpreter

RUNS = 10  # the end hits a thread at a random point: one run in several used to crash

SCRIPT = r'''
import sys
import threading

from veldra import Veldra


def work():
    return sum(range(20000))  # plain Python: the thread gives up the lock now and then


class Weight:
    def join(self, other):
        work()
        return Weight()


class Equal:
    def __hash__(self):
        return 7

    def __eq__(self, other):
        work()
        return isinstance(other, Equal)


class Truth:
    def __bool__(self):
        work()
        return True


class EqualByTruth(Equal):
    __hash__ = Equal.__hash__

    def __eq__(self, other):
        return Truth()


class Hashing:
    def __hash__(self):
        work()
        return 7


class Finalising:
    def __hash__(self):
        return 7

    def __del__(self):
        work()


class FinalisingWeight:
    def join(self, other):
        return FinalisingWeight()

    def __del__(self):
        work()


class Items:
    """A sequence that is neither a list nor a tuple: read by iterating."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return (1, 2)[i]

    def __iter__(self):
        work()
        yield 1
        work()
        yield 2


CALLS = {
    "join": lambda: Veldra.from_stacks([([1], Weight()), ([1], Weight())]),
    "eq": lambda: Veldra.from_stack([Equal()]).merge(Veldra.from_stack([Equal()])),
    "truth": lambda: Veldra.from_stack([EqualByTruth()]).merge(Veldra.from_stack([EqualByTruth()])),
    "hash": lambda: Veldra().push(Hashing()),
    "iteration": lambda: Veldra.from_stack(Items()),
    # the last references, dropped as the graph is freed
    "value-finaliser": lambda: Veldra.from_stack([Finalising()]).push(1).pop(),
    # joined weights dropped inside the operation, and the last ones with the graph
    "weight-finaliser": lambda: Veldra.from_stacks([([1], FinalisingWeight()) for _ in range(3)]),
}

call = CALLS[sys.argv[1]]
running = threading.Event()


def churn():
    while True:
        call()
        running.set()


threading.Thread(target=churn, daemon=True).start()
assert running.wait(60), "the thread made no call"
print("main thread done")
'''

CALLBACKS = ["join", "eq", "truth", "hash", "iteration", "value-finaliser", "weight-finaliser"]


def check_exits_cleanly(python, callback, cwd, env=None):
    for attempt in range(RUNS):
        proc = subprocess.run([python, "-c", SCRIPT, callback], capture_output=True, text=True,
                              timeout=120, cwd=cwd, env=env)
        # Nothing on stderr: the thread was still at work when it was ended.
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "main thread done\n", ""), (
            f"run {attempt + 1} of {RUNS}: exit status {proc.returncode}\n"
            f"--- stdout ---\n{proc.stdout[-3000:]}\n--- stderr ---\n{proc.stderr[-3000:]}")


@pytest.mark.parametrize("callback", CALLBACKS)
def test_ended_thread_in_a_callback(callback, tmp_path):
    check_exits_cleanly(sys.executable, callback, cwd=tmp_path)


@pytest.mark.slow
@on_each_interpreter
@pytest.mark.parametrize("callback", CALLBACKS)
def test_ended_thread_in_a_callback_on_interpreter(wheel_venv, tmp_path, version, python, callback):
    check_exits_cleanly(wheel_venv(python), callback, cwd=tmp_path, env=clean_env())
