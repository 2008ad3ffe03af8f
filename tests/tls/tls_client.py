#!/usr/bin/env python3
"""Test peer for the TLS server: implicit TLS or STARTTLS, optional client certificate.

Prints one line per step (VERSION, GREETING, REPLY, ECHO) or FAILED <reason>; exits 0 either way.
"""
import argparse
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
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if args.max_tls12:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    if args.cert:
        context.load_cert_chain(args.cert, args.key)

    sock = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    try:
        if args.starttls:
            print("PLAIN", read_line(sock), flush=True)
            sock.sendall(b"STARTTLS\r\n")
            print("REPLY", read_line(sock), flush=True)
        tls = context.wrap_socket(sock)
        print("VERSION", tls.version(), flush=True)
        if not args.starttls:
            print("GREETING", read_line(tls), flush=True)
        tls.sendall(b"ping\r\n")
        print("ECHO", read_line(tls), flush=True)
        tls.sendall(b"x" * 100000 + b"\r\n")
        print("BIG", len(read_line(tls)), flush=True)
        tls.close()
    except (ssl.SSLError, OSError, EOFError) as error:
        print("FAILED", type(error).__name__, error, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
