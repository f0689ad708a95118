"""The command line of the built program: usage texts, the one-shot commands with their lines and
exit codes, option errors of mount mode and the drive letter's registry texts."""

import os
import re

import pytest

from kxdrive import FERRYLINKER, run

OPTIONS = (" -db <database> -p <pipe name> -s <spaces folder> [-d] [-n <Volume Name>] "
           "[-l <Log file>] [-ll <loging level>] [-ad <auto delete timeout>] "
           "[-i <Volume Icon File>] [-t <KX pid>]")


def usage_block(prog):
    return ("Usage:\n"
            "%(p)s install [<cbfsconnect.cab> [<drive.icon> ]]\n"
            "%(p)s uninstall [<cbfsconnect.cab>]\n"
            "%(p)s unmount \n"
            "%(p)s status [-v] [<min version>]\n"
            "%(p)s %(o)s\n" % {"p": prog, "o": OPTIONS})


def mount_usage(prog):
    return "%s %s \n" % (prog, OPTIONS)


class Program:
    """The built program in an environment of its own (registry, kit state, drives, pipes)."""

    def __init__(self, ws, prog=FERRYLINKER):
        self.ws = ws
        self.prog = prog
        self.registry = os.path.join(ws.root, "registry")
        self.kit = os.path.join(ws.root, "kit")
        self.key = os.path.join(self.registry, "HKEY_CURRENT_USER", "SOFTWARE", "kestrelix",
                                "ferrylinker")

    def env(self, **extra):
        return dict(os.environ, KX_REGISTRY_DIR=self.registry, KX_KIT_DIR=self.kit,
                    KX_DRIVES_DIR=os.path.join(self.ws.root, "drives"),
                    KX_PIPE_DIR=self.ws.pipes, **extra)

    def __call__(self, *args, argv0=None):
        p = run(argv0 or self.prog, *args, check=False, env=self.env())
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def set_drive(self, text):
        os.makedirs(self.key, exist_ok=True)
        with open(os.path.join(self.key, "Drive.REG_SZ"), "w") as f:
            f.write(text)

    def package(self, name="cbfsconnect.cab"):
        path = os.path.join(self.ws.root, name)
        with open(path, "wb") as f:
            f.write(b"package")
        return path


@pytest.fixture
def prog(workspace):
    return Program(workspace)


def test_usage_cases(prog):
    p = FERRYLINKER
    cases = [
        ((), usage_block(p)),
        (("mount",), usage_block(p)),
        (("Install",), usage_block(p)),  # commands are case-sensitive
        (("install", "a", "b", "c", "d"), usage_block(p)),
        (("uninstall", "a", "b"), "Usage:\n%s uninstall [<cbfsconnect.cab>]\n" % p),
        (("unmount", "E", "F"), "Usage:\n%s unmount [<drive>]\n" % p),
        (("unmount", "E", "F", "G", "H"), usage_block(p)),
        (("status", "-v", "1.2.3.4", "x"), "Usage:\n%s status [-v] [<min version>]\n" % p),
        (("status", "1.2"), 'Could not parse the version number:"1.2"\n'
                            "Usage:\n%s status [-v] [<min version>]\n" % p),
        (("status", "-v", "x.1.2.3"), 'Could not parse the version number:"x.1.2.3"\n'
                                      "Usage:\n%s status [-v] [<min version>]\n" % p),
    ]
    for args, out in cases:
        code, stdout, _ = prog(*args)
        assert (code, stdout) == (1, out), args


STATUS_LINE = re.compile(r"^Mounted: 1, Version: ([0-9A-F]+) ([0-9A-F]+) (\d+)\.(\d+)\.(\d+)\.(\d+)"
                         r" Status: (\d+)\n$")


def test_status_install_and_versions(prog):
    # Nothing installed: the line shows no version, and a minimum changes nothing.
    code, out, _ = prog("status")
    assert code == 2
    assert re.match(r"^Mounted: 0, Version: 0 0 0\.0\.0\.0 Status: \d+\nNot installed\n$", out), out
    assert prog("status", "17.0.0.1")[:2] == (2, "Not installed\n")

    assert prog("install", prog.package())[:2] == (0, "Done\n")
    code, out, _ = prog("status")
    assert code == 0
    m = STATUS_LINE.match(out)
    assert m, out
    high, low = int(m.group(1), 16), int(m.group(2), 16)
    v = [int(m.group(i)) for i in range(3, 7)]
    assert v == [high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF]
    assert int(m.group(7)) == 4  # /dev/fuse opens: running

    def dotted(parts):
        return ".".join(map(str, parts))

    older = "Older version installed :  %s < %%s \n" % dotted(v)
    higher_last = v[:3] + [v[3] + 1]
    cases = [
        (dotted(v), 0, ""),                                  # equal is not older
        (dotted(higher_last), 3, older % dotted(higher_last)),
        (dotted([v[0] + 1, 0, 0, 0]), 3, older % dotted([v[0] + 1, 0, 0, 0])),
        (dotted([v[0] - 1, 99, 99, 99]), 0, ""),             # the first difference decides
        # a.b.c stands for a.b.0.c
        ("%d.%d.%d" % (v[0], v[1], v[3] + 1), 3 if v[2] == 0 else 0,
         older % dotted([v[0], v[1], 0, v[3] + 1]) if v[2] == 0 else ""),
        ("%d.%d.%d" % (v[0], v[1] + 1, 0), 3, older % dotted([v[0], v[1] + 1, 0, 0])),
    ]
    for minimum, code, text in cases:
        assert prog("status", minimum)[:2] == (code, text), minimum
        # With -v the line comes first, on either side of the minimum.
        assert prog("status", "-v", minimum)[:2] == (code, out + text), minimum
        assert prog("status", minimum, "-v")[:2] == (code, out + text), minimum

    assert prog("uninstall")[:2] == (0, "Done\n")
    assert prog("status")[0] == 2


def test_install_paths(prog, workspace):
    # The default package lies in FUSE/ beside the program, also for a program started by its
    # bare name from its own folder.
    folder = os.path.join(workspace.root, "bin")
    os.makedirs(os.path.join(folder, "FUSE"))
    linked = os.path.join(folder, "ferrylinker")
    os.symlink(FERRYLINKER, linked)
    code, out, _ = prog("install", argv0=linked)
    assert code == 1
    lines = out.split("\n")
    assert lines[0] == "CallbackFileSystem::Install() failed, error: 2", out
    assert lines[2] == 'cabFile: "%s/FUSE/cbfsconnect.cab"' % folder, out
    with open(os.path.join(folder, "FUSE", "cbfsconnect.cab"), "wb") as f:
        f.write(b"package")
    assert prog("install", argv0=linked)[:2] == (0, "Done\n")
    p = run("ferrylinker", "install", check=False, env=prog.env(PATH=folder), cwd=folder)
    assert (p.returncode, p.stdout) == (0, b"Done\n")
    p = run("ferrylinker", "install", check=False, env=prog.env(PATH=folder), cwd=workspace.root)
    assert p.returncode == 1 and b'cabFile: "FUSE/cbfsconnect.cab"' in p.stdout, p.stdout

    # An icon file is registered under its id; a third further argument is ignored.
    icon = prog.package("drive.icon")
    assert prog("install", prog.package(), icon, "ignored")[:2] == (0, "Done\n")
    with open(os.path.join(prog.kit, "icons", "KX-FS-Icon"), "rb") as f:
        assert f.read() == b"package"

    # A path that does not fit its room is refused, not cut.
    long_cab = os.path.join(workspace.root, "c" * 250 + ".cab")
    code, out, _ = prog("install", long_cab)
    assert code == 1 and "too long" in out and long_cab in out, out
    code, out, _ = prog("install", prog.package(), "i" * 300)
    assert code == 1 and "too long" in out, out
    code, out, _ = prog("uninstall", long_cab)
    assert code == 1 and "too long" in out, out

    assert prog("uninstall")[:2] == (0, "Done\n")
    assert not os.path.exists(os.path.join(prog.kit, "icons", "KX-FS-Icon"))


def test_uninstall_deletes_the_drive_letter(prog):
    prog.set_drive("E")
    assert prog("uninstall")[:2] == (0, "Done\n")
    assert not os.path.exists(os.path.join(prog.key, "Drive.REG_SZ"))
    # Nothing left to delete: one ERR line, and uninstall still ends well.
    code, out, err = prog("uninstall")
    assert (code, out) == (0, "Done\n")
    assert ('RegDeleteKeyValueA(HKEY_CURRENT_USER, "SOFTWARE\\kestrelix\\ferrylinker", '
            '"Drive" ) failed: 2') in err, err


def test_unmount_without_a_mounted_drive(prog):
    # Without a drive argument the letter comes from the registry.
    code, out, err = prog("unmount")
    assert (code, out) == (1, "")
    assert "RegGetValue(HKEY_CURRENT_USER\\SOFTWARE\\kestrelix\\ferrylinker\\Drive) failed: 2" in err
    for args in (("E",), ("E:",), ("E:\\",)):
        assert prog("unmount", *args)[:2] == (0, ""), args
    prog.set_drive("E")
    assert prog("unmount")[:2] == (0, "")


def test_mount_option_errors(prog, workspace):
    p = FERRYLINKER
    log = os.path.join(workspace.root, "fuse.log")
    cases = [
        (("-n",), 'Unknown parameter: "-n"\n'),
        (("-db", "x.db", "-p", "agent", "-l", log, "-n"), 'Unknown parameter: "-n"\n'),
        (("-db", "x.db", "-x", "y"), 'Unknown parameter: "-x"\n'),
        (("-db", "x.db", "-ll"), 'Unknown parameter: "-ll"\n'),
        (("-d",), 'Missing parameter: "-db <database>"\n'),
        (("-l", log), 'Missing parameter: "-db <database>"\n'),
        (("-db", "x.db", "-l", log), 'Missing parameter: "-p <pipe name>"\n'),
        # The value of -n is the next argument, whatever it is.
        (("-db", "x.db", "-l", log, "-n", "-p"), 'Missing parameter: "-p <pipe name>"\n'),
        (("-db", "x.db", "-l", log, "-n", "-p", "agent"), 'Unknown parameter: "agent"\n'),
        # The drive's own database lives in the spaces folder, which no other default gives.
        (("-db", "x.db", "-p", "agent", "-l", log), 'Missing parameter: "-s <spaces folder>"\n'),
        (("-db", "x.db", "-p", "agent", "-l", log, "-s", ""),
         'Missing parameter: "-s <spaces folder>"\n'),
        (("-s", "", "-l", log), 'Missing parameter: "-db <database>"\n'),
    ]
    for args, first in cases:
        code, out, _ = prog(*args)
        assert (code, out) == (1, first + mount_usage(p)), args
    # None of them got as far as logging.
    assert not os.path.exists(log)


@pytest.mark.parametrize("text, mounts, line", [
    ("K", True, None),
    ("K:", True, 'RegGetValue(HKEY_CURRENT_USER\\SOFTWARE\\kestrelix\\ferrylinker\\Drive)'
                 'returned strange drive letter size: 3, drive letter: "K:"'),
    ("K:\\abc", False, "RegGetValue(HKEY_CURRENT_USER\\SOFTWARE\\kestrelix\\ferrylinker\\Drive)"
                       " failed: 234"),
    (None, False, "RegGetValue(HKEY_CURRENT_USER\\SOFTWARE\\kestrelix\\ferrylinker\\Drive)"
                  " failed: 2"),
])
def test_registry_texts(agent, make_drive, text, mounts, line):
    d = make_drive(agent)
    if text is None:
        os.remove(os.path.join(d.registry, "HKEY_CURRENT_USER", "SOFTWARE", "kestrelix",
                               "ferrylinker", "Drive.REG_SZ"))
    else:
        d.set_registry(text)
    d.start(wait=False)
    if mounts:
        d.wait_mounted()
        assert d.stop() == 0
    else:
        assert d.wait_exit() == 1
        assert not d.mounted()
    log = d.log_text()
    if line is None:
        assert "strange drive letter" not in log and "RegGetValue" not in log
    else:
        assert line in log, log
    # The whole command line, each argument followed by " : ".
    assert " : ".join(d.args()) + " : " in log
