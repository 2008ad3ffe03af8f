#!/usr/bin/python3
"""Benchmark peer: an aiosmtpd server that stores every message as a file, durably.

Each accepted message is stored the way qnsmtpd stores mail for a local account: written to a
hidden temporary file, fsync'ed, renamed to MAIL<n>.MSG and the folder fsync'ed, before the
250 reply to DATA goes out. Any recipient is accepted.

    aiosmtpd_peer.py --port P --dir DIR [--threads N] [--first N]

--threads 0 (default) stores inside the event loop, so disk flushes hold up every session
(the plain way to write an aiosmtpd handler); N > 0 hands the store to a pool of N threads.
The process prints "ready" once it listens and runs until SIGTERM or SIGINT.
"""

import argparse
import asyncio
import itertools
import os
import signal
import sys

from aiosmtpd.smtp import SMTP


class FileStoreHandler:
    def __init__(self, folder, threads, first):
        self.folder = folder
        self.threads = threads
        self.counter = itertools.count(first)
        self.temp_counter = itertools.count(1)
        self.stored = 0

    def store(self, data):
        temp = os.path.join(self.folder, ".peer-%d.tmp" % next(self.temp_counter))
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(temp, os.path.join(self.folder, "MAIL%08d.MSG" % next(self.counter)))
        dir_fd = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
        self.stored += 1

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or envelope.content
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        if self.threads > 0:
            await asyncio.get_running_loop().run_in_executor(None, self.store, data)
        else:
            self.store(data)
        return "250 OK"


async def serve(args):
    os.makedirs(args.dir, exist_ok=True)
    loop = asyncio.get_running_loop()
    if args.threads > 0:
        from concurrent.futures import ThreadPoolExecutor
        loop.set_default_executor(ThreadPoolExecutor(max_workers=args.threads))
    handler = FileStoreHandler(args.dir, args.threads, args.first)
    server = await loop.create_server(
        lambda: SMTP(handler, hostname="peer.localhost", data_size_limit=None,
                     enable_SMTPUTF8=False, decode_data=False),
        host=args.bind, port=args.port, backlog=256)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print("ready", flush=True)
    await stop.wait()
    server.close()
    await server.wait_closed()
    print("stored %d" % handler.stored, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--first", type=int, default=1, help="number of the first message file")
    args = parser.parse_args()
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
