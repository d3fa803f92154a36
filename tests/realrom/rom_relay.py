#!/usr/bin/env python3
"""Joins a serial program to a chip's UART emulated by QEMU (a pseudo-terminal) through a pseudo-terminal of its own,
and carries the program's bytes at the pace of a real line: 10 bits a byte at the rate the program set, capped by
--max-rate, with --turnaround-ms of quiet after each of the chip's answers.

    rom_relay.py --target /dev/pts/N --link ./tty [--max-rate 115200] [--log PREFIX] [--esp32c3-gdb SOCKET]

The emulator's pseudo-terminal is non-blocking and takes at times fewer bytes than offered, or none: what a write
did not take stays queued and goes first next time. The program may close and reopen its side; the chip keeps
running. With --log, the program's bytes go to PREFIX.h2t and the chip's to PREFIX.t2h.

--esp32c3-gdb names QEMU's gdbstub socket (-gdb unix:SOCKET,server=on,wait=off) for an emulated ESP32-C3. Its
interrupt matrix raises a CPU interrupt only on the edge of a source's level and drops it for good if the CPU has
interrupts masked at that instant; the ROM takes the UART's bytes in that interrupt, so a byte that lands while the
ROM's UART handler is still running leaves the receive FIFO asserting an interrupt that never comes. The FIFO fills,
QEMU stops reading the line and the ROM never answers again. A chip's level-triggered line would interrupt again on
the handler's return. When the line has been quiet for a while with a request unanswered, the relay stops the
emulated CPU and looks: if the UART's interrupt is asserted and enabled, bytes wait in its FIFO, the CPU takes
interrupts and none is on its way, and it is still so at the next look, the relay enters the CPU into that
interrupt as the hardware would (mepc, mcause, mstatus, the vector) and lets it run. The bytes on the line are
unchanged. Each such rescue is said on standard error.

Python 3 standard library only.
"""
import argparse
import fcntl
import os
import pty
import select
import socket
import struct
import sys
import termios
import time

TCGETS2 = 0x802C542A
BITS_PER_BYTE = 10
CHUNK = 16  # bytes offered to the emulator at a time, so its reads follow the line's pace


def raw(fd):
    attr = termios.tcgetattr(fd)
    attr[0] = 0
    attr[1] = 0
    attr[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attr[3] = 0
    attr[6][termios.VMIN] = 1
    attr[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attr)


def program_rate(fd):
    """The output rate the program set on its side (struct termios2: c_ospeed at byte 40); 115200 if unknown."""
    buf = bytearray(44)
    try:
        fcntl.ioctl(fd, TCGETS2, buf)
    except OSError:
        return 115200
    return struct.unpack_from("I", buf, 40)[0] or 115200


class Gdb:
    """Just enough of the GDB remote protocol to stop QEMU's CPU, read and write its registers and memory, and let
    it run again."""

    def __init__(self, path, timeout=5.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b""
        self.request("?")  # QEMU stops the CPU when a debugger attaches
        self.request("qXfer:features:read:target.xml:0,ffb")  # without it QEMU gives no CSRs by number
        self.resume()

    def _reply(self):
        while True:
            start = self.buf.find(b"$")
            end = self.buf.find(b"#", start) if start >= 0 else -1
            if end >= 0 and len(self.buf) >= end + 3:
                body = self.buf[start + 1 : end]
                self.buf = self.buf[end + 3 :]
                self.sock.sendall(b"+")
                return body.decode("ascii", "replace")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("the gdbstub closed its socket")
            self.buf += chunk

    def request(self, body):
        self.sock.sendall(b"$%s#%02x" % (body.encode(), sum(body.encode()) & 0xFF))
        return self._reply()

    def stop(self):
        self.sock.sendall(b"\x03")
        while not self._reply().startswith(("T", "S")):
            pass

    def resume(self):
        self.sock.sendall(b"$c#63")

    def reg(self, number):
        reply = self.request("p%x" % number)
        if len(reply) != 8:
            raise OSError("register %#x: %r" % (number, reply))
        return int.from_bytes(bytes.fromhex(reply), "little")

    def set_reg(self, number, value):
        if self.request("P%x=%s" % (number, value.to_bytes(4, "little").hex())) != "OK":
            raise OSError("register %#x not written" % number)

    def word(self, address):
        reply = self.request("m%x,4" % address)
        if len(reply) != 8:
            raise OSError("memory %#x: %r" % (address, reply))
        return int.from_bytes(bytes.fromhex(reply), "little")


class Esp32c3UartRescue:
    """Finds the ESP32-C3's UART0 receive interrupt lost (see the module's text) and enters the CPU into it."""

    UART0 = 0x60000000
    UART_INT_ST = UART0 + 0x08
    UART_STATUS = UART0 + 0x1C  # RXFIFO_CNT in bits 0-9
    INTMATRIX_UART0_MAP = 0x600C2000 + 21 * 4  # the CPU line UART0's source is routed to
    # gdbstub numbers: x0-x31 are 0-31, pc 32, CSR n is n + 0x22.
    PC = 32
    MSTATUS, MIE_CSR, MTVEC, MEPC, MCAUSE, MTVAL, MIP = (0x322, 0x326, 0x327, 0x363, 0x364, 0x365, 0x366)
    MSTATUS_MIE = 1 << 3
    MSTATUS_MPIE = 1 << 7
    MSTATUS_MPP = 3 << 11
    MIP_MEIP = 1 << 11

    def __init__(self, path):
        self.gdb = Gdb(path)
        self.suspect = None  # what the last look found: the FIFO's count and the CPU's pc

    def look(self):
        """Stops the CPU, looks, rescues if the same lost interrupt was found at the previous look, and lets the CPU
        run again. Returns the number of bytes that were waiting if it rescued, else 0."""
        gdb = self.gdb
        gdb.stop()
        try:
            waiting = gdb.word(self.UART_STATUS) & 0x3FF
            asserted = gdb.word(self.UART_INT_ST) != 0
            mstatus = gdb.reg(self.MSTATUS)
            in_flight = gdb.reg(self.MIP) & self.MIP_MEIP
            pc = gdb.reg(self.PC)
            if not (waiting and asserted and mstatus & self.MSTATUS_MIE and not in_flight):
                self.suspect = None
                return 0
            if self.suspect is None or waiting < self.suspect:
                self.suspect = waiting  # the ROM may still be on its way to the FIFO: look again later
                return 0
            line = gdb.word(self.INTMATRIX_UART0_MAP) & 0x1F
            mtvec = gdb.reg(self.MTVEC)
            if not line:
                return 0
            vector = (mtvec & ~3) + (4 * line if mtvec & 1 else 0)
            gdb.set_reg(self.MEPC, pc)
            gdb.set_reg(self.MCAUSE, 0x80000000 | line)
            gdb.set_reg(self.MTVAL, 0)
            gdb.set_reg(self.MSTATUS, (mstatus & ~self.MSTATUS_MIE) | self.MSTATUS_MPIE | self.MSTATUS_MPP)
            gdb.set_reg(self.PC, vector)
            self.suspect = None
            return waiting
        finally:
            gdb.resume()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target", required=True, help="the emulator's pseudo-terminal")
    ap.add_argument("--link", required=True, help="symbolic link made to the program's pseudo-terminal")
    ap.add_argument("--max-rate", type=int, default=115200, help="the line's rate at most, in baud")
    ap.add_argument("--turnaround-ms", type=float, default=5.0,
                    help="quiet after the chip's bytes before the program's next bytes go on")
    ap.add_argument("--log", help="keep the program's bytes in LOG.h2t and the chip's in LOG.t2h")
    ap.add_argument("--esp32c3-gdb", help="QEMU's gdbstub socket, to rescue the ESP32-C3's lost UART interrupt")
    ap.add_argument("--quiet-ms", type=float, default=100.0,
                    help="with --esp32c3-gdb: how long an unanswered line stays quiet before a look")
    a = ap.parse_args()

    h2t = open(a.log + ".h2t", "wb") if a.log else None
    t2h = open(a.log + ".t2h", "wb") if a.log else None
    target = os.open(a.target, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    raw(target)
    master, slave = pty.openpty()  # the relay keeps the slave open: the program may come and go
    raw(slave)
    os.set_blocking(master, False)
    if os.path.lexists(a.link):
        os.remove(a.link)
    os.symlink(os.ttyname(slave), a.link)
    rescue = Esp32c3UartRescue(a.esp32c3_gdb) if a.esp32c3_gdb else None
    print(f"ready {a.link} -> {os.ttyname(slave)}", flush=True)

    to_chip = bytearray()  # the program's bytes not yet taken by the emulator
    to_program = bytearray()  # the chip's bytes not yet taken by the program's pseudo-terminal
    next_send = time.monotonic()  # when the line is free for the next byte
    last_activity = time.monotonic()
    unanswered = False  # bytes went to the chip since it last said anything
    quiet = a.quiet_ms / 1000.0
    while True:
        now = time.monotonic()
        timeout = 1.0
        if to_chip:
            timeout = max(0.0, next_send - now)
        elif rescue and unanswered:
            timeout = max(0.0, last_activity + quiet - now)
        writers = [master] if to_program else []
        readable, writable, _ = select.select([master, target], writers, [], timeout)

        if master in readable:
            try:
                to_chip += os.read(master, 4096)
            except (BlockingIOError, OSError):
                pass  # EIO while no program holds its side: the chip goes on waiting
        if target in readable:
            try:
                data = os.read(target, 4096)
            except BlockingIOError:
                data = b""
            if data:
                to_program += data
                if t2h:
                    t2h.write(data)
                    t2h.flush()
                now = time.monotonic()
                next_send = max(next_send, now + a.turnaround_ms / 1000.0)
                last_activity = now
                unanswered = False
        if to_program and (master in writable or master in readable or target in readable):
            try:
                del to_program[: os.write(master, to_program)]
            except BlockingIOError:
                pass

        now = time.monotonic()
        if to_chip and now >= next_send:
            rate = min(program_rate(slave), a.max_rate)
            try:
                taken = os.write(target, bytes(to_chip[:CHUNK]))
            except BlockingIOError:
                taken = 0
            if taken:
                if h2t:
                    h2t.write(to_chip[:taken])
                    h2t.flush()
                del to_chip[:taken]
                next_send = max(next_send, now) + taken * BITS_PER_BYTE / rate
                last_activity = now
                unanswered = True
            else:
                next_send = now + 0.002  # the emulator takes nothing for now: offer it again shortly

        if rescue and unanswered and now - last_activity >= quiet:
            waiting = rescue.look()
            if waiting:
                print(f"relay: the ESP32-C3's UART interrupt was lost with {waiting} bytes in its receive FIFO; "
                      "the CPU was entered into it", file=sys.stderr, flush=True)
            last_activity = time.monotonic()


if __name__ == "__main__":
    sys.exit(main())
