"""The log that a drive leaves after real use: every entry begins with the header, and the
entries' numbers follow each other without a gap, so no line was lost or written into another."""

import re

from kxdrive import LOG_HEADER, run

# The diagnostics of the agent connection (HTTPCONS, DBCon) log request texts whole, with their
# line breaks; only their entries go on over more than one line.
MULTI_LINE_TAGS = ("HTTPCONS", "DBCon")


def test_every_log_entry_has_the_header(drive, agent):
    run("cat", drive.at("Team", "photo.raw"))
    run("ls", "-lR", drive.path)
    agent.ctl(cmd="put", space="Team", path="/new.txt", data="x")
    drive.wait_log("new.txt")
    assert drive.stop() == 0

    text = drive.log_text()
    assert LOG_HEADER.match(text), text[:200]
    numbers, tags = [], set()
    entry_tag = None
    for line in text.split("\n"):
        m = LOG_HEADER.match(line)
        if m:
            numbers.append(int(re.match(r"<(\d+)>", line).group(1)))
            entry_tag = m.group(1)
            tags.add(entry_tag)
        elif line:
            assert entry_tag in MULTI_LINE_TAGS, "a line without its header: %r" % line
    assert numbers == list(range(len(numbers)))
    assert {"INFO", "WARN", "DEBUG", "TRACE", "HTTPCONS"} <= tags, tags
