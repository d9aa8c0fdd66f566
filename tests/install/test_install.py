"""What "cmake --install" puts in PREFIX/bin: every program, stripped by
default, and a kivo10.exe that still keeps its memo in itself."""

import gzip
import os
import subprocess
from pathlib import Path

import pytest

PROGRAMS = ["brunda10", "dravin10", "frimbo10", "holmir10", "kivo10.exe",
            "lusket10", "merlux10", "oskavi10", "pavlen10", "quibel10",
            "selkar10", "torsel10", "vrk10", "wendro10"]
MEMO_AT = 1401
STRIPPED = os.environ.get("DOS_INSTALL_STRIP") == "ON"
# A stripped Release build without sanitizers: the size a user gets.
PLAIN_RELEASE = STRIPPED and os.environ.get("DOS_PLAIN_RELEASE") == "ON"


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run([os.environ["DOS_CMAKE"], "--install",
                    os.environ["DOS_BUILD_DIR"], "--prefix", str(prefix)],
                   check=True, stdout=subprocess.DEVNULL)
    return prefix


def section_names(path):
    out = subprocess.run(["readelf", "-S", "-W", str(path)],
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    return {line.split("]", 1)[1].split()[0] for line in out.splitlines()
            if line.lstrip().startswith("[") and "]" in line
            and line.split("]", 1)[1].split()}


def test_every_program_is_installed_stripped(prefix):
    bin_dir = prefix / "bin"
    assert sorted(os.listdir(bin_dir)) == sorted(PROGRAMS + ["kivo10"])
    assert os.readlink(bin_dir / "kivo10") == "kivo10.exe"
    for name in PROGRAMS:
        path = bin_dir / name
        assert os.access(path, os.X_OK), name
        if STRIPPED:
            sections = section_names(path)
            assert ".symtab" not in sections, name
            assert not [s for s in sections if s.startswith(".debug")], name
    if PLAIN_RELEASE:
        # Fourteen small programs: a few hundred kilobytes each (about
        # 550 KB on average, each with the part of the C++ run-time it
        # uses; a debug build is several times that).
        total = sum((bin_dir / n).stat().st_size for n in PROGRAMS)
        assert total < 8_500_000, total


def test_installed_kivo10_stores_and_shows_a_memo(prefix):
    bin_dir = prefix / "bin"
    exe = bin_dir / "kivo10.exe"
    data = exe.read_bytes()
    assert data[MEMO_AT] == 79
    assert data[MEMO_AT + 1:MEMO_AT + 80].rstrip() == b"memo: This is a useful little program."
    env = {**os.environ, "DOSDRIVES": f"C={bin_dir}"}

    def kivo(*words):
        r = subprocess.run([str(exe), *words], cwd=bin_dir, env=env,
                           stdout=subprocess.PIPE, timeout=60)
        assert r.returncode == 0, r
        return r.stdout

    kivo("call", "the", "dentist")
    assert b"call the dentist" in kivo()
    # In the program file itself, at its place.
    assert exe.read_bytes()[MEMO_AT + 1:MEMO_AT + 17] == b"call the dentist"


def test_pages_and_package_documents_are_installed_compressed(prefix):
    source = Path(__file__).resolve().parents[2] / "man"
    pages = sorted(source.glob("*.[17]"))
    assert len(pages) == 15
    for page in pages:
        installed = prefix / "share/man" / f"man{page.suffix[1:]}" / f"{page.name}.gz"
        # gzip -n: no name or time stamp in the header, so builds agree.
        raw = installed.read_bytes()
        assert raw[4:8] == b"\0\0\0\0", page.name
        assert gzip.decompress(raw) == page.read_bytes(), page.name
    alias = prefix / "share/man/man1/kivo10.exe.1.gz"
    assert os.readlink(alias) == "kivo10.1.gz"
    doc = prefix / "share/doc/dos-tools"
    assert (doc / "copyright").read_text().startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    changelog = gzip.decompress((doc / "changelog.Debian.gz").read_bytes())
    assert changelog.startswith(b"dos-tools (1.0.0-1) ")
