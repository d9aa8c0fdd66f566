"""The system calls PAVLEN10 makes per file of one cluster, counted under
strace on a 200-file backup onto a fresh 2.88M image: the image's share
(its data, its table and its entry, and the drive's look at its path once
a tick, not at every operation) and the source's single read stay within
their part of the budget, and so does the whole file, with the writer's
lock taken once for the run, not once per file."""

import os
import re
import shutil
import subprocess
from collections import Counter

import pytest

from dostest import drives_value, make_floppy, program

pytestmark = pytest.mark.skipif(shutil.which("strace") is None,
                                reason="needs strace")
FILES = 200


def trace_backup(tmp_path):
    c = tmp_path / "c"
    c.mkdir()
    for i in range(FILES):
        # One cluster of the 2.88M floppy (1,024 bytes) each.
        (c / ("FILE%04d.DAT" % i)).write_bytes(bytes([i % 256]) * 1000)
    image = make_floppy(tmp_path / "a.img", "2.88M")
    trace = tmp_path / "trace"
    env = {k: v for k, v in os.environ.items() if k != "DOSDRIVES"}
    env["DOSDRIVES"] = drives_value({"A": image, "C": c})
    done = subprocess.run(
        ["strace", "-f", "-qq", "-o", str(trace), program("pavlen10"),
         "C:\\", "A:\\"], cwd=c, env=env, input=b"c" * 8,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
        start_new_session=True)
    assert done.returncode == 0
    return image, trace.read_text().splitlines()


def per_file(lines, image):
    """The calls from one source file's open to the next one's, for the
    files in the middle of the run, console writes left out; and the
    image's descriptor."""
    image_fd = None
    opens = []
    for at, line in enumerate(lines):
        m = re.search(r'openat\(.*"%s", O_RDWR.* = (\d+)$' % re.escape(
            str(image)), line)
        if m:
            image_fd = m.group(1)
        if re.search(r'openat\(\d+, "FILE\d{4}\.DAT"', line):
            opens.append(at)
    assert image_fd is not None and len(opens) == FILES
    middle = opens[FILES // 4:3 * FILES // 4 + 1]
    calls = []
    for start, end in zip(middle, middle[1:]):
        calls.append([re.sub(r"^\d+\s+", "", line) for line in
                      lines[start:end]
                      if not re.search(r"\bwrite\([12],", line)])
    return image_fd, calls


def test_the_image_share_of_the_budget_per_file(tmp_path):
    image, lines = trace_backup(tmp_path)
    image_fd, files = per_file(lines, image)
    locks = [line for line in lines if "F_OFD_SETLK" in line]
    # The lock once for the run (and its end), never once per file.
    assert 1 <= len(locks) <= 2, locks
    totals = Counter()
    looks = 0
    for calls in files:
        on_image = [c for c in calls
                    if re.match(r"\w+\(%s," % image_fd, c)]
        # The data, then the table (both copies of a floppy's table) with
        # the entry behind it in the root, in one write: nothing read back,
        # no lock, no stat of the image's descriptor.
        assert len(on_image) <= 2, on_image
        assert all(c.startswith("pwrite64(") for c in on_image), on_image
        source_fd = re.search(r"= (\d+)$", [
            c for c in calls if c.startswith("openat(AT_FDCWD")][0]).group(1)
        # The source is read once: its one block is shorter than the
        # buffer, so it ends the file.
        reads = [c for c in calls if c.startswith("pread64(%s," % source_fd)]
        assert len(reads) == 1, reads
        image_looks = sum(1 for c in calls if c.startswith(
            "newfstatat(AT_FDCWD, \"%s\"" % image))
        looks += image_looks
        # The whole budget: the source drive's look, the source's open (a
        # descriptor of the path, its stat, the file opened through it, its
        # read-only bit, the path's close), read and close, and the image's
        # two writes; the memory the allocator maps on its own schedule (a
        # sanitizer's, say) is not the program's doing.
        io = [c for c in calls if not re.match(
            r"(mmap|munmap|mremap|mprotect|madvise|brk)\(", c)]
        assert len(io) - image_looks <= 10, io
        totals.update(c.split("(")[0] for c in calls)
    # The image's path is looked at once a tick while the program holds
    # its lock, not at every operation: at most once a file, however slow
    # the machine.
    assert looks <= len(files), looks
    print("calls per file beside the console:",
          sum(totals.values()) / len(files), dict(totals))
