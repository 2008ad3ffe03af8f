"""Sends messages to ann@example.com until the file argv[2] exists: one client over a single
connection, one over a new connection per message. Prints READY after the first message of
each and SENT <total> at the end; any refusal or dropped connection ends it with an error."""
import os
import smtplib
import sys
import threading

port, stop_file = int(sys.argv[1]), sys.argv[2]
counts = [0, 0]
errors = []
ready = threading.Barrier(3)


def send(client, n):
    client.sendmail("x@far.example", ["ann@example.com"], b"Subject: n%d\r\n\r\nHi.\r\n" % n)


def one_connection():
    try:
        with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test", timeout=30) as client:
            send(client, 0)
            counts[0] += 1
            ready.wait()
            while not os.path.exists(stop_file):
                send(client, counts[0])
                counts[0] += 1
    except Exception as e:  # noqa: BLE001 - reported below
        errors.append(f"one connection: {e!r}")
        ready.abort()


def new_connections():
    try:
        first = True
        while first or not os.path.exists(stop_file):
            with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test", timeout=30) as client:
                send(client, counts[1])
                counts[1] += 1
            if first:
                ready.wait()
                first = False
    except Exception as e:  # noqa: BLE001
        errors.append(f"new connections: {e!r}")
        ready.abort()


threads = [threading.Thread(target=one_connection), threading.Thread(target=new_connections)]
for t in threads:
    t.start()
try:
    ready.wait()
    print("READY", flush=True)
except threading.BrokenBarrierError:
    pass
for t in threads:
    t.join()
print("SENT", sum(counts), flush=True)
if errors:
    print("\n".join(errors))
    sys.exit(1)
