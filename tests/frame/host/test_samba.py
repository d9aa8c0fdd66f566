"""A host folder that Samba shares: Samba and our programs must agree on
every file's DOS attributes, whoever set them, and a file Samba protects
must stay as it is.  Runs a private smbd on the loopback address."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from dostest import drives_value, program, run

PASSWORD = "dos-test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def samba_tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


class Samba:
    def __init__(self, base, share, port):
        self.base, self.share, self.port = base, share, port

    def client(self, command):
        r = subprocess.run(
            [samba_tool("smbclient"), "-p", str(self.port),
             "//127.0.0.1/share", "-U", "root%" + PASSWORD,
             "-s", str(self.base / "smb.conf"), "-c", command],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        text = r.stdout.decode("utf-8", "replace")
        assert r.returncode == 0 and "NT_STATUS" not in text, text
        return text

    def letters(self, name):
        """The attribute letters smbclient's allinfo shows for a file."""
        text = self.client("allinfo " + name)
        m = re.search(r"^attributes: (\S*) \(([0-9a-f]+)\)", text, re.M)
        assert m, text
        return set(m.group(1))


@pytest.fixture(scope="module")
def samba(tmp_path_factory):
    missing = [t for t in ("smbd", "smbclient", "smbpasswd")
               if samba_tool(t) is None]
    if missing:
        pytest.skip("Samba is not installed (no %s)" % ", ".join(missing))
    if os.geteuid() != 0:
        pytest.skip("a private smbd needs root here")
    base = tmp_path_factory.mktemp("samba")
    share = base / "share"
    share.mkdir()
    for d in ("private", "lock", "state", "cache", "pid", "log"):
        (base / d).mkdir()
    port = free_port()
    (base / "smb.conf").write_text(f"""[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = {port}
  disable netbios = yes
  server min protocol = SMB2
  private dir = {base}/private
  lock directory = {base}/lock
  state directory = {base}/state
  cache directory = {base}/cache
  pid directory = {base}/pid
  ncalrpc dir = {base}/lock/ncalrpc
  log file = {base}/log/smbd.log
  passdb backend = tdbsam:{base}/private/passdb.tdb
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  store dos attributes = yes
[share]
  path = {share}
  read only = no
""")
    subprocess.run([samba_tool("smbpasswd"), "-c", str(base / "smb.conf"),
                    "-a", "-s", "root"],
                   input=f"{PASSWORD}\n{PASSWORD}\n".encode(), check=True,
                   stdout=subprocess.DEVNULL, timeout=60)
    smbd = subprocess.Popen(
        [samba_tool("smbd"), "--foreground", "--no-process-group",
         "--configfile=" + str(base / "smb.conf"), "--debug-stdout"],
        stdout=open(base / "log" / "stdout", "wb"), stderr=subprocess.STDOUT,
        start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                if smbd.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("smbd did not start: " +
                                (base / "log" / "stdout").read_text())
                time.sleep(0.05)
        yield Samba(base, share, port)
    finally:
        os.killpg(smbd.pid, signal.SIGTERM)
        smbd.wait(60)


def ours(share, name):
    """The attribute letters HOLMIR10 shows for a file of the share."""
    r = run("holmir10", "c:\\", name, "n", drives={"C": share})
    assert r.returncode == 0, r.stdout
    lines = r.stdout.decode("latin-1").split("\r\n")
    at = lines.index("C:\\" + name)
    fields = lines[at + 1].split()
    return set(fields[3]) if len(fields) > 3 else set()


def lusket(share, src, dst):
    env = {**os.environ, "DOSDRIVES": drives_value({"C": share})}
    return subprocess.run([program("lusket10"), "1", src, dst],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, timeout=60,
                          start_new_session=True)


# (name, setmode steps in order, letters Samba and we then show)
CASES = [
    ("PLAIN.TXT", [], "A"),
    ("RO.TXT", ["+r"], "RA"),
    ("UNLOCK.TXT", ["+r", "-r"], "A"),
    ("HIDDEN.TXT", ["+h"], "HA"),
    ("SYSRO.TXT", ["+s", "+r", "-a"], "RS"),
    ("NONE.TXT", ["-a"], ""),
]


@pytest.fixture(scope="module")
def shared_files(samba, tmp_path_factory):
    src = tmp_path_factory.mktemp("src") / "content"
    src.write_bytes(b"kept\r\n")
    for name, steps, _ in CASES:
        command = f"put {src} {name}"
        for step in steps:
            command += f"; setmode {name} {step}"
        samba.client(command)
    return samba


@pytest.mark.parametrize("name,steps,letters", CASES,
                         ids=[c[0] for c in CASES])
def test_samba_and_we_show_the_same_attributes(shared_files, name, steps,
                                               letters):
    assert shared_files.letters(name) == set(letters)
    assert ours(shared_files.share, name) == set(letters)


@pytest.mark.parametrize("name,steps,letters", CASES,
                         ids=[c[0] for c in CASES])
def test_a_file_samba_protects_is_not_overwritten(shared_files, name, steps,
                                                  letters):
    share = shared_files.share
    (share / "NEWDATA.TXT").write_bytes(b"changed\r\n")
    before = (share / name).read_bytes()
    copied = lusket(share, "NEWDATA.TXT", name)
    replaced = run("frimbo10", name, "kept", "lost", drives={"C": share})
    if "R" in letters:
        assert copied.returncode == 5, copied.stdout
        assert replaced.returncode == 5, replaced.stdout
        assert replaced.stdout.startswith(b"Runtime error 005 ")
        assert (share / name).read_bytes() == before
    else:
        assert copied.returncode == 0, copied.stdout
        assert (share / name).read_bytes() == b"changed\r\n"


def test_the_read_only_filter_finds_what_samba_protects(shared_files):
    r = run("torsel10", "c", "*", "*", "0", "2147483647", "18001010000",
            "29912312359", "r", drives={"C": shared_files.share})
    assert r.returncode == 0, r.stdout
    found = r.stdout.decode("latin-1").split("\r\n")[1:-1]
    names = {line.split()[0] for line in found}
    assert names == {"C:\\" + n for n, _, l in CASES if "R" in l}


def test_a_file_we_create_is_archive_for_samba_and_locks_when_samba_says(
        samba):
    share = samba.share
    (share / "SOURCE.TXT").write_bytes(b"ours\r\n")
    assert lusket(share, "SOURCE.TXT", "MADE.TXT").returncode == 0
    assert os.getxattr(share / "MADE.TXT", "user.DOSATTRIB") == b"0x20"
    assert samba.letters("MADE.TXT") == {"A"}
    samba.client("setmode MADE.TXT +r")
    # The mode bits stay writable: only Samba's bit says read-only.
    assert (share / "MADE.TXT").stat().st_mode & 0o200
    assert ours(share, "MADE.TXT") == {"R", "A"}
    assert lusket(share, "SOURCE.TXT", "MADE.TXT").returncode == 5
