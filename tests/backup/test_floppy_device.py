"""PAVLEN10 onto a floppy drive device: a loop device whose medium is
changed behind it at every prompt, as a user swaps the disk in a real (or
USB) floppy drive, and with nothing done first to bring the device's
cached writes onto the medium: the program must have done that before it
asked.  The device node keeps its stat, so only the boot sector tells the
new disk from the last one."""

import shutil
import subprocess

import pytest

from floppy_session import (SourceTree, Watcher, check_floppies,
                            current_file, free_bytes, start)
from loopdev import loop_device


class LoopFloppyDrive:
    """A loop device over a backing file, the medium.  Taking the disk out
    keeps what the medium holds; putting a blank one in writes another
    image into the backing file, then drops the device's buffers, which
    also writes back whatever the device still held for the old disk, as
    the kernel would a few seconds later."""

    def __init__(self, folder, device):
        self.folder = folder
        self.backing = folder / "medium.img"
        self.path = device
        self.taken_out = []
        self.serial = 0x1234ABC0

    def format(self, image):
        # Each disk its own serial number, as a real format gives.
        self.serial += 1
        if image.exists():
            image.unlink()
        subprocess.run(["mkfs.fat", "-i", "%08X" % self.serial, "-C",
                        str(image), "360"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def take_out(self):
        kept = self.folder / ("disk%02d.img" % len(self.taken_out))
        shutil.copyfile(self.backing, kept)
        self.taken_out.append(kept)
        return kept

    def insert_blank(self):
        blank = self.folder / "blank.img"
        self.format(blank)
        subprocess.run(["dd", "if=%s" % blank, "of=%s" % self.backing,
                        "conv=notrunc", "status=none"], check=True)
        subprocess.run(["blockdev", "--flushbufs", self.path], check=True)


@pytest.fixture
def loop_drive(tmp_path):
    folder = tmp_path / "floppies"
    folder.mkdir()
    drive = LoopFloppyDrive(folder, None)
    drive.format(drive.backing)
    with loop_device(drive.backing) as device:
        drive.path = device
        yield drive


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
            disk = loop_drive.take_out()
            assert free_bytes(disk) < size, name
            loop_drive.insert_blank()
            changes += 1
            watcher.answer()
        assert watcher.exit_code == 0
    assert changes >= 2
    loop_drive.take_out()
    # Every disk fsck-clean, holding exactly its own files, in order.
    check_floppies(loop_drive.taken_out, files, tmp_path / "check")
