#!/usr/bin/env python3
"""Test peer for the TLS server: implicit TLS or STARTTLS, optional client certificate.

Prints one line per step (VERSION, GREETING, REPLY, ECHO) or FAILED <reason>; exits 0 either way.
"""
import argparse
import os
import socket
import ssl
import sys


def read_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data.decode().rstrip("\r\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--starttls", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--max-tls12", action="store_true")
    parser.add_argument("--bad-record", action="store_true",
                        help="after the greeting, send a record that cannot be decrypted")
    parser.add_argument("--resume", action="store_true",
                        help="connect a second time, offering the first session")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if args.max_tls12:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    if args.cert:
        context.load_cert_chain(args.cert, args.key)

    session = None
    for attempt in range(2 if args.resume else 1):
        sock = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        try:
            if args.starttls:
                print("PLAIN", read_line(sock), flush=True)
                sock.sendall(b"STARTTLS\r\n")
                print("REPLY", read_line(sock), flush=True)
            tls = context.wrap_socket(sock, session=session)
            print("VERSION", tls.version(), flush=True)
            if args.resume:
                print("REUSED", tls.session_reused, flush=True)
            if not args.starttls:
                print("GREETING", read_line(tls), flush=True)
            if args.bad_record:
                # Right under the TLS layer: a well-formed record whose content is garbage.
                with socket.socket(fileno=os.dup(tls.fileno())) as raw:
                    raw.sendall(b"\x17\x03\x03\x00\x28" + os.urandom(40))
                print("AFTER", tls.recv(100), flush=True)
                continue
            tls.sendall(b"ping\r\n")
            print("ECHO", read_line(tls), flush=True)
            if args.resume:
                session = tls.session
                tls.unwrap().close()  # a proper close keeps the session resumable
                continue
            tls.sendall(b"x" * 100000 + b"\r\n")
            print("BIG", len(read_line(tls)), flush=True)
            tls.close()
        except (ssl.SSLError, OSError, EOFError) as error:
            print("FAILED", type(error).__name__, error, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
