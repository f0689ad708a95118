"""Fixtures of the end-to-end tests: a time bound for every test, a workspace of its own, the
agent with sample spaces and the mounted drive."""

import os
import signal

import pytest

import kxdrive
from kxdrive import Agent, Drive, Workspace, bound

# Default bound of one test, setup and teardown included; a test that needs longer says so with
# @pytest.mark.bound(seconds). Both are scaled by kxdrive.TIME_FACTOR.
BOUND = 240

SAMPLE_SERVER = {
    "Team": {
        "docs/report.txt": b"quarterly numbers\n" * 100,
        "docs/data.bin": bytes(range(256)) * 1024,
        "docs/deep/inner.txt": b"inner\n",
        "photo.raw": bytes((i * 7) & 0xFF for i in range(65536)),
    },
    "Other": {
        "notes.txt": b"notes of the other space\n",
    },
}
SAMPLE_LOCAL = {
    "Team": {
        "readme.txt": b"hello\n",
        "docs/local.txt": b"local and on the server\n",
    },
    "Other": {
        "local notes.txt": b"kept here\n",
    },
}


def pytest_configure(config):
    config.addinivalue_line("markers", "bound(seconds): the test's time bound")
    # The run as an ordinary user (tests/e2e/without-override) must not pass for root's.
    if os.environ.get("KX_E2E_WITHOUT_OVERRIDE") == "1" and kxdrive.overrides_file_modes():
        raise pytest.UsageError("KX_E2E_WITHOUT_OVERRIDE=1, but this process still overrides "
                                "file modes (CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH in effect)")


class TimeBoundExceeded(Exception):
    pass


@pytest.fixture(autouse=True)
def time_bound(request):
    marker = request.node.get_closest_marker("bound")
    seconds = bound(marker.args[0] if marker else BOUND)

    def expired(_sig, _frame):
        raise TimeBoundExceeded("the test ran longer than %d s" % seconds)

    old = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


@pytest.fixture
def workspace(request, monkeypatch):
    reason = kxdrive.fuse_unusable_reason()
    if reason:
        pytest.skip(reason)
    if not kxdrive.FERRYLINKER or not os.access(kxdrive.FERRYLINKER, os.X_OK):
        pytest.skip("FERRYLINKER does not name the built program")
    ws = Workspace(request.node.name)
    # Every program the test starts inherits them; a build without a sanitizer ignores its
    # variable.
    for variable, value in ws.sanitizer_options().items():
        monkeypatch.setenv(variable, value)
    yield ws
    # The other fixtures that use the workspace have ended their programs by now.
    reports = ws.sanitizer_reports()
    ws.remove()
    if reports:
        pytest.fail("Sanitizer reports of the test's programs:\n" + "\n".join(reports),
                    pytrace=False)


@pytest.fixture
def make_agent(workspace):
    agents = []

    def make(server=SAMPLE_SERVER, local=SAMPLE_LOCAL, **kw):
        a = Agent(workspace.root, workspace.pipes, **kw)
        for space, files in server.items():
            os.makedirs(os.path.join(a.server, space), exist_ok=True)
            for rel, data in files.items():
                a.put_server(space, rel, data)
        for space, files in local.items():
            for rel, data in files.items():
                a.put_local(space, rel, data)
        agents.append(a)
        return a

    yield make
    for a in agents:
        a.stop()


@pytest.fixture
def agent(make_agent):
    return make_agent().start()


@pytest.fixture
def make_drive(workspace):
    drives = []

    def make(agent, **kw):
        d = Drive(workspace.root, agent, **kw)
        drives.append(d)
        return d

    yield make
    # Teardown must finish whatever the time bound says.
    signal.setitimer(signal.ITIMER_REAL, 0)
    for d in drives:
        d.cleanup()
        # Shown by pytest only when the test failed.
        print(d.output())


@pytest.fixture
def drive(agent, make_drive):
    return make_drive(agent).start()
