"""Writing a 1.44M floppy image full of files through our FAT layer (the
fat_bench_copy driver: create_file, 64,000-byte block writes, close_file)
against mcopy writing the same files onto the same empty image."""

import os
import random
import shutil
import subprocess
import tempfile
from pathlib import Path

from benchlib import ROOT, dos_env, report, timed

DRIVER = Path(os.environ.get("DOS_TEST_BIN", ROOT / "build" / "test-bin")) \
    / "fat_bench_copy"
FREE_CLUSTERS = 2847  # an empty 1.44M floppy, clusters of 512 bytes


def make_files(folder, rng, count, clusters, cluster_bytes, sizes):
    """Files of mixed sizes until count files or the clusters are used."""
    folder.mkdir()
    files, used = [], 0
    while len(files) < count:
        size = rng.choice(sizes)()
        need = (size + cluster_bytes - 1) // cluster_bytes
        if used + need > clusters:
            break
        used += need
        path = folder / f"F{len(files):04d}.DAT"
        path.write_bytes(rng.randbytes(size))
        files.append(path)
    return files, used


def compare(root, label, empty, sub, files, used):
    """Both copy the files into the folder sub ("" for the root)."""
    image = root / "work.img"
    names = " ".join(str(f) for f in files)
    env = {**dos_env({"A": image}), "MTOOLS_SKIP_CHECK": "1"}
    dos_dest = "'A:" + ("\\" + sub if sub else "") + "'"
    ours_cmd = f"cp {empty} {image} && {DRIVER} {dos_dest} {names}"
    subprocess.run(ours_cmd, env=env, shell=True, check=True)
    ours = timed(ours_cmd, env=env, shell=True, repeat=5)
    for f in files:
        copy = subprocess.run(
            ["mcopy", "-n", "-i", str(image),
             "::/" + (sub + "/" if sub else "") + f.name, "-"],
            env=env, stdout=subprocess.PIPE, check=True).stdout
        assert copy == f.read_bytes(), f"our copy of {f.name} differs"
    theirs = timed(f"cp {empty} {image} && mcopy -i {image} {names} ::/{sub}",
                   env=env, shell=True, repeat=5)
    report(f"{label}, {len(files)} files, {used} clusters: layer vs mcopy",
           ours, theirs, 2.0)


def main():
    root = Path(tempfile.mkdtemp(prefix="bench-fat-"))
    env = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}
    try:
        rng = random.Random(1440)
        # A 1.44M floppy written full: files of one byte to 60 KB in the
        # root (at most 220: the root holds 224).
        floppy = root / "floppy.img"
        subprocess.run(["mkfs.fat", "-C", str(floppy), "1440"], check=True,
                       stdout=subprocess.DEVNULL)
        sizes = [lambda: rng.randint(1, 600), lambda: rng.randint(600, 12000),
                 lambda: rng.randint(1, 12000),
                 lambda: rng.randint(12000, 60000)]
        files, used = make_files(root / "floppy", rng, 220, FREE_CLUSTERS,
                                 512, sizes)
        compare(root, "1.44M floppy", floppy, "", files, used)

        # Many small files in one subdirectory of a FAT16 disk, which grows
        # cluster by cluster.
        hard = root / "hard.img"
        subprocess.run(["mkfs.fat", "-F", "16", "-C", str(hard), "32768"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["mmd", "-i", str(hard), "::SUB"], check=True, env=env)
        small = [lambda: rng.randint(1, 4000)]
        files, used = make_files(root / "hard", rng, 3000, 60000, 2048, small)
        compare(root, "FAT16 32M, one subdirectory", hard, "SUB", files,
                used)
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
