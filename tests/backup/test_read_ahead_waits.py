"""While a backup tool waits at a prompt for the next floppy, in the middle
of a walk over a host folder, no thread reads ahead of the walk: a helper
busy with a big folder finishes it before the program waits, and then every
helper sleeps."""

import os

import pytest

from floppy_session import FloppyDrive, SourceTree, Watcher, start

CPUS = len(os.sched_getaffinity(0))
FUTEX = 202  # x86-64; the helpers wait on a condition variable


def calls_of_helpers(pid):
    """The system call (its number) each read-ahead helper is in."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() != "read-ahead":
                continue
        with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
            first = f.read().split()[0]
        out[int(tid)] = int(first) if first.lstrip("-").isdigit() else first
    return out


@pytest.mark.skipif(CPUS < 3 or os.uname().machine != "x86_64",
                    reason="helpers read ahead on three processors or more; "
                           "the futex call number is x86-64's")
def test_no_helper_reads_while_the_program_waits_for_a_disk(tmp_path):
    tree = SourceTree(tmp_path / "c")
    # The first folder's second file does not fit beside its first; the
    # second folder takes a helper a while.
    for f in range(2):
        tree.add("D00/F%02d.DAT" % f, 200_000)
    big = tree.root / "D01"
    big.mkdir()
    for f in range(40000):
        open(big / ("E%05d.DAT" % f), "wb").close()
    drive = FloppyDrive(tmp_path / "floppies")
    drive.insert_blank()
    with start("pavlen10", tree.root, drive.path) as run:
        watcher = Watcher(run)
        assert watcher.next_prompt() == "full"
        run.wait_idle()  # the program now waits for the key
        helpers = calls_of_helpers(run.proc.pid)
        run.proc.kill()
    assert helpers, "no helper read the walk ahead"
    assert set(helpers.values()) == {FUTEX}, helpers
