"""What the drive answers after a change: new bytes the agent reports reach the next open, also
when they have the size and the whole-second time of the old ones."""

import base64
import os
from kxdrive import bound, run, wait_for

SIZE = 300000


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def version(k):
    return bytes((i * k + k) & 0xFF for i in range(SIZE))


def notices_of(drive, path):
    return drive.log_text().count('NotifyDirectoryChange("%s", 3) OK' % path)


def test_a_same_size_change_on_the_server_reaches_the_next_open(make_agent, make_drive):
    agent = make_agent(server={"Team": {"same.bin": version(1)}, "Other": {}}, local={}).start()
    drive = make_drive(agent).start()
    path = drive.at("Team", "same.bin")
    assert read_file(path) == version(1)  # downloaded, and read through the drive
    # Quick rounds: most of them change the bytes within the second of the last change, which the
    # local copy's whole-second times cannot show.
    for k in range(2, 8):
        before = notices_of(drive, "\\Team\\same.bin")
        assert read_file(path) == version(k - 1)
        assert read_file(path) == version(k - 1)
        agent.ctl(cmd="put", space="Team", path="/same.bin",
                  base64=base64.b64encode(version(k)).decode())
        # The agent's report drops what the kernel holds of the file, every time.
        wait_for(lambda: notices_of(drive, "\\Team\\same.bin") > before,
                 "the notice of round %d" % k)
        wait_for(lambda: read_file(path) == version(k), "the new bytes of round %d" % k,
                 timeout=bound(10))

