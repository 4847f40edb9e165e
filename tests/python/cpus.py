"""How many CPUs this process may run on, read as the module reads it: the
CPUs of its affinity mask (taskset, a container's CPU set, a batch job's
share), at most 4096, or the machine's count where the mask cannot be read.
Tests that depend on the count call available_cpus() where they need it,
never keep it from import: a forked child that narrows its mask has a
count of its own."""
import os

MAX_CPUS = 4096


def available_cpus():
    try:
        n = len(os.sched_getaffinity(0))
    except OSError:
        n = 0
    if n == 0:
        n = os.cpu_count() or 1
    return min(n, MAX_CPUS)


def first_cpus(n):
    """The n lowest CPUs of this process's mask: a mask to narrow a child to."""
    return set(sorted(os.sched_getaffinity(0))[:n])
