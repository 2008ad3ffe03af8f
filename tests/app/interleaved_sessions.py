# Two sessions whose commands interleave: one sends to the local account, the other logs in
# and relays to two addresses. Then checks qnsmtpd's JSON log of them:
#   interleaved_sessions.py PORT           (prints SENT when both messages were accepted)
#   interleaved_sessions.py --check LOG    (exit 0 when the log tells the two sessions apart)
import json, os, re, smtplib, sys

if sys.argv[1] != "--check":
    port = int(sys.argv[1])
    a = smtplib.SMTP("127.0.0.1", port, local_hostname="a.test", timeout=30)
    b = smtplib.SMTP("127.0.0.1", port, local_hostname="b.test", timeout=30)
    a.ehlo(); b.ehlo()
    b.login("QuarnTester", "harborlights")
    a.mail("alice@far.example"); b.mail("quarntester@example.com")
    a.rcpt("quarntester@example.com"); b.rcpt("x@one.example"); b.rcpt("y@two.example")
    a.data(b"Subject: a\r\n\r\nFrom a.\r\n"); b.data(b"Subject: b\r\n\r\nFrom b, relayed.\r\n")
    a.quit(); b.quit()
    print("SENT")
    sys.exit(0)

entries = [json.loads(line) for line in open(sys.argv[2], encoding="utf-8") if line.startswith("{")]
for e in entries:
    assert {"time", "event", "text"} <= e.keys(), e
    assert e["text"] == e["message"], e
    assert ("session" in e) == ("peer" in e), e
    if "session" in e:
        assert e["peer"] == "127.0.0.1", e
sessions = {}
for e in entries:
    if "session" in e:
        sessions.setdefault(e["session"], []).append(e)
assert len(sessions) == 2, sessions.keys()
by_helo = {}
for id, log in sessions.items():
    events = [e["event"] for e in log]
    texts = [e["text"] for e in log]
    assert events[0] == "accept" and events[-1] == "close", events
    helo = next(t for t in texts if t.startswith("Command: EHLO "))[len("Command: EHLO "):]
    by_helo[helo] = (id, log)
    # The EHLO reply, every line of it; the data's end as its own event, DATA once.
    ehlo = texts.index("Command: EHLO " + helo)
    assert texts[ehlo + 1].startswith("Reply: 250-") and helo in texts[ehlo + 1], texts[ehlo:ehlo + 3]
    assert any(t.startswith("Reply: 250 ") for t in texts[ehlo + 2:ehlo + 12]), texts[ehlo:ehlo + 12]
    assert texts.count("Command: DATA ") == 1, texts
    assert events.count("data") == 1, events
    stored = [e["text"] for e in log if e["event"] == "stored"]
    assert events.index("data") < events.index("stored") < texts.index("Reply: 250 Ok"), texts
    for line in stored:
        m = re.fullmatch(r"Stored (.+\.MSG) for (\S+), (\d+) bytes", line)
        assert m, line
        assert os.path.getsize(m.group(1)) == int(m.group(3)), line
    by_helo[helo] = [re.fullmatch(r"Stored (.+) for (\S+), \d+ bytes", t).groups() for t in stored]
assert sorted(by_helo) == ["a.test", "b.test"], by_helo.keys()
(path, rcpt), = by_helo["a.test"]
assert rcpt == "quarntester@example.com" and "/QuarnTester/MAIL" in path, by_helo
relayed = by_helo["b.test"]
assert sorted(r for _, r in relayed) == ["x@one.example", "y@two.example"], relayed
assert len({p for p, _ in relayed}) == 1 and "/RelayQueue/MAIL" in relayed[0][0], relayed
print("OK")
