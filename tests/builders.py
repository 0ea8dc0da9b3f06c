"""Families of values made by short programs, shared by several test files."""

from model import SetWeight
from veldra import Veldra


def binary(start, steps):
    """start -> start.push(0) | start.push(1), `steps` times: every stack of
    `start` under every 0/1 string of length `steps`, on two nodes per level."""
    v = start
    for _ in range(steps):
        v = v.push(0).merge(v.push(1))
    return v


def push_chain(n):
    """The empty stack with 0, 1, ..., n-1 pushed one by one."""
    v = Veldra.from_stack([])
    for i in range(n):
        v = v.push(i)
    return v


def deep_weighted(levels, weight=lambda label: SetWeight({label}), bottom=0):
    """One weighted branch per level: alternately push, and merge a stack of
    another weight. `weight(label)` makes the weights, from labels 0, 1 and 2."""
    v = Veldra.from_stack([bottom], weight(0))
    for i in range(levels):
        v = v.push(i % 7).merge(Veldra.from_stack([i % 5], weight(i % 3)))
    return v
