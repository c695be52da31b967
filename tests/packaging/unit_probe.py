#!/usr/bin/env python3
"""Tries what a process of the unit may do, for a copy of the unit whose
command this is. Each argument is one try; each gives one line on standard
output, the try and "yes" or "no (reason)":

  write:DIR           create (and remove) a file in DIR
  connect:HOST:PORT   open a TCP connection (within 1 s: every address tried is local)
  udp:HOST:PORT       send a datagram
  unix:PATH           connect to a Unix socket (stream or datagram)
"""
import errno
import os
import socket
import sys


def reason(error):
    return errno.errorcode.get(error.errno, str(error.errno)) if error.errno else type(error).__name__


def try_write(directory):
    path = os.path.join(directory, f".unit-probe-{os.getpid()}")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.close(fd)
    os.unlink(path)


def try_connect(target):
    host, port = target.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=1):
        pass


def try_udp(target):
    host, port = target.rsplit(":", 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"probe", (host, int(port)))


def try_unix(path):
    last = None
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_UNIX, kind) as s:
            try:
                s.connect(path)
                return
            except OSError as error:
                if error.errno != errno.EPROTOTYPE:
                    raise
                last = error
    raise last


tries = {"write": try_write, "connect": try_connect, "udp": try_udp, "unix": try_unix}
for argument in sys.argv[1:]:
    kind, target = argument.split(":", 1)
    try:
        tries[kind](target)
        print(f"{argument} yes")
    except OSError as error:
        print(f"{argument} no ({reason(error)})")
