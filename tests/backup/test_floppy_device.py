"""PAVLEN10 onto a floppy drive device: a loop device whose medium is
changed behind it at every prompt, as a user swaps the disk in a real (or
USB) floppy drive.  The device node keeps its stat, so only the boot sector
tells the new disk from the last one."""

import os
import shutil
import subprocess

import pytest

from floppy_session import (SourceTree, Watcher, check_floppies,
                            current_file, free_bytes, start)


class LoopFloppyDrive:
    """A loop device over a backing file; a disk change writes another
    image into the backing file and drops the device's buffers."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.backing = folder / "medium.img"
        self.taken_out = []
        self.serial = 0x1234ABC0
        self._format(self.backing)
        r = subprocess.run(["losetup", "-f", "--show", str(self.backing)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip("needs a loop device (losetup as root): "
                        + r.stderr.strip())
        self.path = r.stdout.strip()

    def _format(self, image):
        # Each disk its own serial number, as a real format gives.
        self.serial += 1
        if image.exists():
            image.unlink()
        subprocess.run(["mkfs.fat", "-i", "%08X" % self.serial, "-C",
                        str(image), "360"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def flush(self):
        subprocess.run(["blockdev", "--flushbufs", self.path], check=True)

    def insert_blank(self):
        """Takes the disk out (its content kept for the checks) and puts a
        blank one in, under the same device node."""
        self.flush()
        kept = self.folder / ("disk%02d.img" % len(self.taken_out))
        shutil.copyfile(self.backing, kept)
        self.taken_out.append(kept)
        blank = self.folder / "blank.img"
        self._format(blank)
        subprocess.run(["dd", "if=%s" % blank, "of=%s" % self.backing,
                        "conv=notrunc", "status=none"], check=True)
        self.flush()

    def disks(self):
        self.insert_blank()
        return self.taken_out

    def close(self):
        subprocess.run(["losetup", "-d", self.path])


@pytest.fixture
def loop_drive(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for a loop device (losetup)")
    drive = LoopFloppyDrive(tmp_path / "floppies")
    yield drive
    drive.close()


def test_backup_onto_a_device_whose_medium_changes(tmp_path, loop_drive):
    tree = SourceTree(tmp_path / "c")
    for i in range(10):
        tree.add("prog%d.exe" % i, 70000 + 1000 * i)
    tree.add("sub/data.bin", 150000)
    tree.add("sub/small.txt", 3000)
    files = tree.files()
    changes = 0
    with start("pavlen10", tree.root, loop_drive.path) as run:
        watcher = Watcher(run)
        while (kind := watcher.next_prompt()) is not None:
            assert kind == "full", kind
            name, size = current_file(watcher)
            loop_drive.flush()
            assert free_bytes(loop_drive.path) < size, name
            loop_drive.insert_blank()
            changes += 1
            watcher.answer()
        assert watcher.exit_code == 0
    assert changes >= 2
    disks = loop_drive.disks()
    # Every disk fsck-clean, holding exactly its own files, in order.
    check_floppies(disks, files, tmp_path / "check")
