"""Files on the mounted drive, driven by real programs: listings, sizes, downloads, the shell
process rule, writes, and the namespace changes that go to the local disk or to the agent."""

import ctypes
import errno
import os
import shutil
import struct
import subprocess

import pytest

from conftest import SAMPLE_SERVER
from kxdrive import PYTHON, WAIT, WITHOUT_OVERRIDE, click, run, wait_for

# The system call number of cachestat on x86-64 and the other architectures of the unified table.
CACHESTAT = 451


def ls(path):
    return sorted(run("ls", "-1A", path).stdout.decode().split("\n")[:-1])


def cat(path, program="cat"):
    return run(program, path).stdout


def test_listings_merge_the_disk_and_the_database(drive):
    assert ls(drive.path) == ["Other", "Team"]
    # Server-only entries from the agent's database beside the local copies.
    assert ls(drive.at("Team")) == ["docs", "photo.raw", "readme.txt"]
    assert ls(drive.at("Team", "docs")) == ["data.bin", "deep", "local.txt", "report.txt"]
    assert ls(drive.at("Other")) == ["local notes.txt", "notes.txt"]
    assert ls(drive.at("Team", "docs", "deep")) == ["inner.txt"]
    # Kinds as a listing with attributes shows them.
    long = run("ls", "-l", drive.at("Team")).stdout.decode()
    kinds = {line.split()[-1]: line[0] for line in long.splitlines()[1:]}
    assert kinds == {"docs": "d", "photo.raw": "-", "readme.txt": "-"}, long


def test_sizes_of_server_only_files_need_no_download(drive, agent):
    for rel, data in [("docs/data.bin", SAMPLE_SERVER["Team"]["docs/data.bin"]),
                      ("photo.raw", SAMPLE_SERVER["Team"]["photo.raw"])]:
        out = run("stat", "-c", "%s %F", drive.at("Team", rel)).stdout.decode().strip()
        assert out == "%d regular file" % len(data), rel
        assert not os.path.exists(agent.local_path("Team", rel))
    assert agent.actions("download") == []


def test_a_read_downloads_and_returns_the_exact_bytes(drive, agent, workspace):
    data = SAMPLE_SERVER["Team"]["docs/data.bin"]
    assert cat(drive.at("Team", "docs", "data.bin")) == data
    with open(agent.local_path("Team", "docs/data.bin"), "rb") as f:
        assert f.read() == data
    assert len(agent.actions("download")) == 1
    # A copy out of the drive of another server-only file, compared byte for byte.
    target = os.path.join(workspace.root, "photo.copy")
    run("cp", drive.at("Team", "photo.raw"), target)
    run("cmp", target, agent.server_path("Team", "photo.raw"))
    # A local copy is read as it is, without asking the agent again.
    assert cat(drive.at("Team", "readme.txt")) == b"hello\n"
    assert len(agent.actions("download")) == 2


def test_a_shell_process_reads_only_after_a_click(drive, agent, workspace):
    explorer = os.path.join(workspace.root, "bin", "explorer.exe")
    os.makedirs(os.path.dirname(explorer))
    shutil.copy(shutil.which("cat"), explorer)
    path = drive.at("Team", "docs", "report.txt")
    for _ in range(2):
        p = run(explorer, path, check=False)
        assert p.returncode != 0 and b"Permission denied" in p.stderr, p.stderr
    assert agent.actions("download") == []
    # Local copies are the shell's to read at any time.
    assert cat(drive.at("Team", "readme.txt"), explorer) == b"hello\n"

    assert click(workspace.pipes, agent.file_id("Team", "/docs/report.txt")) == b"OK"
    wait_for(lambda: agent.actions("download"), "the click's download request")
    assert cat(path, explorer) == SAMPLE_SERVER["Team"]["docs/report.txt"]


# Opens the file, says so, reads it once told to, and says what the read gave.
OPEN_THEN_READ = (
    "import os, sys\n"
    "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
    "print('open', flush=True)\n"
    "sys.stdin.readline()\n"
    "try:\n"
    "    print('read %d' % len(os.read(fd, 1 << 20)), flush=True)\n"
    "except OSError as e:\n"
    "    print('refused: %s' % e.strerror, flush=True)\n")
RENAME = "import os, sys; os.rename(sys.argv[1], sys.argv[2])"


@pytest.mark.parametrize("shell_opens", [True, False], ids=["shell_opens", "shell_renames"])
@pytest.mark.parametrize("renamed", [("docs", "report.txt"), ("docs/deep", "inner.txt")],
                         ids=["the_file", "its_folder"])
def test_a_rename_leaves_the_download_right_to_the_process_that_opened(
        drive, agent, workspace, shell_opens, renamed):
    """The kit closes and reopens open files around a rename, on the renaming process's
    request; the reopened file still reads as its opener may read it."""
    shell = os.path.join(workspace.root, "bin", "explorer.exe")
    os.makedirs(os.path.dirname(shell))
    shutil.copy(PYTHON, shell)
    opener, renamer = (shell, PYTHON) if shell_opens else (PYTHON, shell)
    folder, name = renamed
    rel = folder + "/" + name
    old = drive.at("Team", rel)
    if name == "report.txt":
        source, target = old, drive.at("Team", folder, "renamed.txt")
    else:
        source, target = drive.at("Team", folder), drive.at("Team", folder + "-renamed")
    reader = subprocess.Popen([opener, "-c", OPEN_THEN_READ, old], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        assert reader.stdout.readline() == b"open\n"
        run(renamer, "-c", RENAME, source, target)
        reader.stdin.write(b"\n")
        reader.stdin.close()
        said = reader.stdout.readline().decode()
        assert reader.wait(WAIT) == 0
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait(WAIT)
    if shell_opens:
        assert said == "refused: Permission denied\n"
        assert agent.actions("download") == []
    else:
        assert said == "read %d\n" % len(SAMPLE_SERVER["Team"][rel])
        assert len(agent.actions("download")) == 1


def test_a_write_open_of_a_server_only_file_downloads_it_first(drive, agent):
    path = drive.at("Team", "docs", "report.txt")
    run("dd", "of=" + path, "bs=1", "count=1", "conv=notrunc", input=b"Q")
    expected = b"Q" + SAMPLE_SERVER["Team"]["docs/report.txt"][1:]
    assert cat(path) == expected
    with open(agent.local_path("Team", "docs/report.txt"), "rb") as f:
        assert f.read() == expected
    assert len(agent.actions("download")) == 1


def test_local_files_are_created_written_and_renamed(drive, agent, workspace):
    new = drive.at("Team", "new.txt")
    run("sh", "-c", 'printf "first\\n" > "$1" && printf "second\\n" >> "$1"', "sh", new)
    assert cat(new) == b"first\nsecond\n"
    source = os.path.join(workspace.root, "source.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(300000))
    run("cp", source, drive.at("Team", "docs", "copied.bin"))
    run("cmp", source, drive.at("Team", "docs", "copied.bin"))

    run("mkdir", drive.at("Team", "folder"))
    run("mv", new, drive.at("Team", "folder", "moved.txt"))
    assert ls(drive.at("Team", "folder")) == ["moved.txt"]
    assert "new.txt" not in ls(drive.at("Team"))
    assert cat(drive.at("Team", "folder", "moved.txt")) == b"first\nsecond\n"
    with open(agent.local_path("Team", "folder/moved.txt"), "rb") as f:
        assert f.read() == b"first\nsecond\n"
    assert os.path.getsize(agent.local_path("Team", "docs/copied.bin")) == 300000

    run("rm", drive.at("Team", "folder", "moved.txt"))
    run("rmdir", drive.at("Team", "folder"))
    assert not os.path.exists(agent.local_path("Team", "folder"))
    # Only the spaces live at the top.
    p = run("mkdir", drive.at("Elsewhere"), check=False)
    assert p.returncode != 0 and b"Permission denied" in p.stderr, p.stderr
    # Nothing of this needed the agent.
    assert agent.actions("rename") == [] and agent.actions("remove") == []


def test_server_only_files_are_renamed_and_removed_through_the_agent(drive, agent):
    run("mv", drive.at("Team", "photo.raw"), drive.at("Team", "docs", "photo 2.raw"))
    assert len(agent.actions("rename")) == 1
    assert os.path.exists(agent.server_path("Team", "docs/photo 2.raw"))
    assert not os.path.exists(agent.server_path("Team", "photo.raw"))
    assert "photo.raw" not in ls(drive.at("Team"))
    assert "photo 2.raw" in ls(drive.at("Team", "docs"))
    assert agent.actions("download") == []

    run("rm", drive.at("Team", "docs", "report.txt"))
    assert len(agent.actions("remove")) == 1
    assert not os.path.exists(agent.server_path("Team", "docs/report.txt"))
    assert "report.txt" not in ls(drive.at("Team", "docs"))
    # The renamed file reads as before, from the server.
    assert cat(drive.at("Team", "docs", "photo 2.raw")) == SAMPLE_SERVER["Team"]["photo.raw"]


def test_a_server_only_file_moves_into_a_folder_made_just_before(make_agent, make_drive):
    # The agent looks at its local folders seldom, so that no scan of it meets the new folder
    # before the move asks for it.
    agent = make_agent(scan_ms=600000).start()
    drive = make_drive(agent).start()
    run("sh", "-c", 'mkdir "$1" && mv "$2" "$1"/', "sh", drive.at("Team", "new"),
        drive.at("Team", "photo.raw"))
    assert ls(drive.at("Team", "new")) == ["photo.raw"]
    assert "photo.raw" not in ls(drive.at("Team"))
    assert os.path.isfile(agent.server_path("Team", "new/photo.raw"))
    assert cat(drive.at("Team", "new", "photo.raw")) == SAMPLE_SERVER["Team"]["photo.raw"]


def test_a_server_only_file_does_not_move_to_another_space(drive, agent):
    source, target = drive.at("Team", "photo.raw"), drive.at("Other", "photo.raw")
    # rename() itself, not mv, which would fall back to a copy.
    p = run("python3", "-c", "import os, sys; os.rename(sys.argv[1], sys.argv[2])", source,
            target, check=False)
    assert p.returncode != 0, p.stderr
    assert "photo.raw" in ls(drive.at("Team"))
    assert "photo.raw" not in ls(drive.at("Other"))
    assert os.path.exists(agent.server_path("Team", "photo.raw"))
    assert [agent.actions(a) for a in ("rename", "download", "remove")] == [[], [], []]


def page_cache_state(path):
    """(pages cached, dirty, under writeback) of a local file, from the kernel's cachestat."""
    libc = ctypes.CDLL(None, use_errno=True)
    whole = struct.pack("QQ", 0, 0)
    out = ctypes.create_string_buffer(40)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.syscall(CACHESTAT, fd, ctypes.c_char_p(whole), out, 0) != 0:
            err = ctypes.get_errno()
            if err == errno.ENOSYS:
                pytest.skip("the kernel has no cachestat (Linux 6.5), which shows whether the "
                            "local copy's pages reached the disk")
            raise OSError(err, os.strerror(err), path)
    finally:
        os.close(fd)
    return struct.unpack("5Q", out.raw)[:3]


def test_fsync_through_the_drive_puts_the_local_copy_on_the_disk(drive, agent):
    # Once the sync has answered, no page of the local copy may wait dirty or under writeback;
    # without a sync the kernel writes such pages back only after tens of seconds, so a sync that
    # does not reach the disk leaves them dirty.
    data = os.urandom(1 << 20)
    cases = [("new.bin", os.O_CREAT | os.O_EXCL | os.O_WRONLY, os.fsync),
             ("new2.bin", os.O_CREAT | os.O_EXCL | os.O_RDWR, os.fdatasync),
             ("readme.txt", os.O_WRONLY, os.fsync),
             ("docs/local.txt", os.O_RDWR, os.fdatasync)]
    for rel, flags, sync in cases:
        fd = os.open(drive.at("Team", rel), flags, 0o644)
        try:
            assert os.pwrite(fd, data, 0) == len(data)
            sync(fd)
            cached, dirty, writeback = page_cache_state(agent.local_path("Team", rel))
        finally:
            os.close(fd)
        assert (dirty, writeback) == (0, 0), (rel, sync.__name__, cached, dirty, writeback)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def test_files_made_read_only_keep_what_their_writers_write(agent, make_drive, workspace):
    """Without root's override of file modes, as an ordinary user's drive runs: a file created
    without write bits takes its creator's writes, and a write open keeps its right to write
    whatever the mode becomes after it was granted."""
    drive = make_drive(agent, wrapper=[WITHOUT_OVERRIDE]).start()
    data = b"read-only contents\n" * 300
    source = os.path.join(workspace.root, "pack", "tarred.txt")
    os.makedirs(os.path.dirname(source))
    with open(source, "wb") as f:
        f.write(data)
    os.chmod(source, 0o444)
    archive = os.path.join(workspace.root, "pack.tar")
    run("tar", "-C", workspace.root, "-cf", archive, "pack")

    def created(path):
        fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o444)
        try:
            assert os.write(fd, data) == len(data)
        finally:
            os.close(fd)

    def written_after_chmod(path):
        # A server-only file: the write open downloads it; the chmod comes before the write.
        fd = os.open(path, os.O_WRONLY)
        try:
            os.chmod(path, 0o444)
            assert os.pwrite(fd, data, 0) == len(data)
        finally:
            os.close(fd)

    cases = [("created.txt", created),
             ("copied.txt", lambda path: run("cp", source, path)),
             ("pack/tarred.txt", lambda path: run("tar", "--no-same-owner", "-C",
                                                   drive.at("Team"), "-xf", archive)),
             ("docs/report.txt", written_after_chmod)]
    for rel, write in cases:
        write(drive.at("Team", rel))
        local = agent.local_path("Team", rel)
        assert read_bytes(drive.at("Team", rel))[:len(data)] == data, rel
        assert read_bytes(local)[:len(data)] == data, rel
        assert os.stat(local).st_mode & 0o222 == 0, rel


@pytest.mark.parametrize("renamed", ["the_file", "its_folder"])
def test_an_open_file_keeps_its_rights_across_a_rename(agent, make_drive, workspace, renamed):
    """Without root's override of file modes: the kit closes and reopens an open file around a
    rename of the file or of a folder above it, and the reopened file still writes as its open
    was granted, though its copy has no write bits by then."""
    drive = make_drive(agent, wrapper=[WITHOUT_OVERRIDE]).start()
    first, second = b"before the rename\n" * 200, b"after it\n" * 200

    def created(path):
        return os.open(path, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o444)

    def made_read_only(path):
        with open(path, "wb") as f:
            f.write(b"old contents\n")
        fd = os.open(path, os.O_RDWR | os.O_TRUNC)
        os.chmod(path, 0o444)
        return fd

    for index, (name, opened) in enumerate([("created.txt", created),
                                            ("chmodded.txt", made_read_only)]):
        folder = "dir%d" % index
        os.makedirs(drive.at("Team", folder))
        fd = opened(drive.at("Team", folder, name))
        try:
            assert os.write(fd, first) == len(first)
            if renamed == "the_file":
                new_folder, new_name = folder, "renamed-" + name
                os.rename(drive.at("Team", folder, name), drive.at("Team", new_folder, new_name))
            else:
                new_folder, new_name = folder + "-renamed", name
                os.rename(drive.at("Team", folder), drive.at("Team", new_folder))
            assert os.write(fd, second) == len(second), name
            assert os.pread(fd, len(first), 0) == first, name
        finally:
            os.close(fd)
        local = agent.local_path("Team", new_folder + "/" + new_name)
        assert read_bytes(drive.at("Team", new_folder, new_name)) == first + second, name
        assert read_bytes(local) == first + second, name
        assert os.stat(local).st_mode & 0o222 == 0, name


def test_a_file_made_writable_again_is_removed(agent, make_drive, workspace):
    """Without root's override of file modes: a read-only file that a chmod through the drive
    made writable again is removed by rm, as is a copied tree of read-only files (objects of a
    clone) after chmod -R u+w, without a remount."""
    drive = make_drive(agent, wrapper=[WITHOUT_OVERRIDE]).start()
    single = drive.at("Team", "made-read-only.txt")
    os.close(os.open(single, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o444))
    os.chmod(single, 0o644)
    run("rm", single)
    assert not os.path.lexists(single)
    assert not os.path.lexists(agent.local_path("Team", "made-read-only.txt"))

    clone = os.path.join(workspace.root, "clone")
    objects = os.path.join(clone, ".git", "objects", "4f")
    os.makedirs(objects)
    for name in ("1a2b", "3c4d"):
        with open(os.path.join(objects, name), "wb") as f:
            f.write(b"packed object " + name.encode())
        os.chmod(os.path.join(objects, name), 0o444)
    run("cp", "-r", clone, drive.at("Team", "clone"))
    run("chmod", "-R", "u+w", drive.at("Team", "clone"))
    run("rm", "-rf", drive.at("Team", "clone"))
    assert not os.path.lexists(drive.at("Team", "clone"))
    assert not os.path.lexists(agent.local_path("Team", "clone"))


def plant_link(target, link, uid=None):
    """A symbolic link at `link`, made by this process or by a process of another user id, which
    may write in the link's folder but cannot reach it by its path (the test's folder is private):
    it starts in that folder."""
    if uid is None:
        os.symlink(target, link)
        return
    run("setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups", "--",
        "ln", "-s", target, os.path.basename(link), cwd=os.path.dirname(link))


def test_the_drive_writes_through_no_symbolic_link_in_a_local_folder(drive, agent, workspace):
    outside = os.path.join(workspace.root, "outside")
    os.makedirs(outside)
    kept = os.path.join(outside, "kept.txt")
    with open(kept, "wb") as f:
        f.write(b"outside\n")
    # A local folder that another user may write in, as a shared project folder is.
    shared = agent.local_path("Team", "shared")
    os.makedirs(shared)
    os.chmod(shared, 0o777)
    cases = [("dangling.txt", os.path.join(outside, "made.txt"), None),
             ("to-a-file.txt", kept, None),
             ("shared/dangling.txt", os.path.join(outside, "made-for-another.txt"), 65534),
             ("shared/to-a-file.txt", kept, 65534)]
    for rel, target, uid in cases:
        if uid is not None and os.geteuid() != 0:
            continue  # only root can act as another user; the cases above show the rule
        plant_link(target, agent.local_path("Team", rel), uid)
        for shell in ('printf x > "$1"', 'printf x >> "$1"'):
            p = run("sh", "-c", shell, "sh", drive.at("Team", rel), check=False)
            assert p.returncode != 0, (rel, shell)
        assert os.path.islink(agent.local_path("Team", rel)), rel
    assert sorted(os.listdir(outside)) == ["kept.txt"]
    assert read_bytes(kept) == b"outside\n"
