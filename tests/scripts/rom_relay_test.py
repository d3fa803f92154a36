#!/usr/bin/env python3
"""tests/realrom/rom_relay.py: the line it carries (run as the real-ROM script runs it, between two pseudo-terminals)
and its rescue of the ESP32-C3's lost UART interrupt (against a stand-in for QEMU's gdbstub).
    rom_relay_test.py RELAY
"""
import os
import pty
import select
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

RELAY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../realrom/rom_relay.py")
sys.path.insert(0, os.path.dirname(os.path.abspath(RELAY)))
import rom_relay  # noqa: E402  (the relay under test, from the folder named above)


def read_for(fd, want, seconds):
    """What fd gives until want bytes came or seconds passed, with the time the first and the last byte came."""
    data, first, last = bytearray(), None, None
    deadline = time.monotonic() + seconds
    while len(data) < want and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.05)[0]:
            data += os.read(fd, 65536)
            last = time.monotonic()
            first = first or last
    return bytes(data), first, last


class Line(unittest.TestCase):
    """The relay between a stand-in for the emulator (the master of the pseudo-terminal it is given as its target)
    and a program on its link."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.emulator, target = pty.openpty()
        tty.setraw(target)
        self.link = os.path.join(self.dir.name, "tty")
        self.relay = subprocess.Popen([sys.executable, RELAY, "--target", os.ttyname(target), "--link", self.link,
                                       "--max-rate", "4000000", "--turnaround-ms", "0"],
                                      stdout=subprocess.PIPE, text=True)
        os.close(target)
        self.assertTrue(self.relay.stdout.readline().startswith("ready "))
        self.program = self.open_program(termios.B4000000)

    def tearDown(self):
        self.relay.kill()
        self.relay.wait()
        self.relay.stdout.close()
        os.close(self.program)
        os.close(self.emulator)
        self.dir.cleanup()

    def open_program(self, rate):
        fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        attr = termios.tcgetattr(fd)
        attr[4] = attr[5] = rate
        termios.tcsetattr(fd, termios.TCSANOW, attr)
        return fd

    def test_what_the_emulator_does_not_take_goes_later_in_order(self):
        # Far more than a pseudo-terminal holds: the relay's writes come back short or with EAGAIN while the
        # emulator reads nothing.
        data = bytes((i * 7 + i // 256) & 0xFF for i in range(300_000))
        written = 0
        deadline = time.monotonic() + 20
        while written < len(data) and time.monotonic() < deadline:
            written += os.write(self.program, data[written:written + 4096])
        time.sleep(1.0)
        got, _, _ = read_for(self.emulator, len(data), 30)
        self.assertEqual(len(got), len(data))
        self.assertEqual(got, data)

    def test_bytes_go_at_the_rate_the_program_set(self):
        os.close(self.program)
        self.program = self.open_program(termios.B115200)
        count = 3000
        start = time.monotonic()
        os.write(self.program, bytes(count))
        got, _, last = read_for(self.emulator, count, 10)
        self.assertEqual(len(got), count)
        # The first chunk may go at once, every later byte takes its 10 bits of line time.
        self.assertGreaterEqual(last - start, (count - rom_relay.CHUNK) * 10 / 115200)

    def test_the_chip_outlives_the_program(self):
        os.write(self.emulator, b"\xc0boot\xc0")
        self.assertEqual(read_for(self.program, 6, 5)[0], b"\xc0boot\xc0")
        os.close(self.program)
        os.write(self.emulator, b"unread")  # the chip's answer to nobody
        time.sleep(0.2)
        self.program = self.open_program(termios.B4000000)
        termios.tcflush(self.program, termios.TCIFLUSH)  # as a program opening a port does
        os.write(self.program, b"\xc0sync\xc0")
        self.assertEqual(read_for(self.emulator, 6, 5)[0], b"\xc0sync\xc0")
        os.write(self.emulator, b"\xc0ok\xc0")
        self.assertEqual(read_for(self.program, 4, 5)[0], b"\xc0ok\xc0")


class FakeGdb:
    """The emulated CPU and UART as QEMU's gdbstub shows them, and what the relay writes."""

    def __init__(self, waiting, int_st=1, mstatus=0x1888, mip=0, line=5, mtvec=0x40001D01, pc=0x4004C774):
        R = rom_relay.Esp32c3UartRescue
        self.memory = {R.UART_STATUS: waiting, R.UART_INT_ST: int_st, R.INTMATRIX_UART0_MAP: line}
        self.regs = {R.MSTATUS: mstatus, R.MIP: mip, R.MTVEC: mtvec, R.PC: pc}
        self.written = {}
        self.running = True

    def stop(self):
        self.running = False

    def resume(self):
        self.running = True

    def reg(self, number):
        assert not self.running
        return self.regs[number]

    def set_reg(self, number, value):
        assert not self.running
        self.written[number] = value

    def word(self, address):
        assert not self.running
        return self.memory[address]


class Rescue(unittest.TestCase):
    R = rom_relay.Esp32c3UartRescue

    def looks(self, gdb, count):
        rescue = self.R.__new__(self.R)
        rescue.gdb, rescue.suspect = gdb, None
        results = [rescue.look() for _ in range(count)]
        self.assertTrue(gdb.running)
        return results

    def test_a_lost_interrupt_is_entered_as_the_cpu_would(self):
        for mtvec, vector in ((0x40001D01, 0x40001D14), (0x40001D00, 0x40001D00)):  # vectored, direct
            gdb = FakeGdb(waiting=128, mtvec=mtvec)
            self.assertEqual(self.looks(gdb, 2), [0, 128])
            R = self.R
            self.assertEqual(gdb.written, {R.MEPC: 0x4004C774, R.MCAUSE: 0x80000005, R.MTVAL: 0,
                                           R.MSTATUS: 0x1880, R.PC: vector})

    def test_no_rescue_where_the_chip_gets_or_needs_no_interrupt(self):
        cases = {
            "FIFO empty": FakeGdb(waiting=0),
            "interrupt not asserted": FakeGdb(waiting=5, int_st=0),
            "interrupts masked: the handler runs": FakeGdb(waiting=5, mstatus=0x1880),
            "an interrupt on its way": FakeGdb(waiting=5, mip=1 << 11),
            "UART0 routed nowhere": FakeGdb(waiting=5, line=0),
        }
        for name, gdb in cases.items():
            with self.subTest(name):
                self.assertEqual(self.looks(gdb, 3), [0, 0, 0])
                self.assertEqual(gdb.written, {})

    def test_a_fifo_the_rom_is_draining_is_left_alone(self):
        gdb = FakeGdb(waiting=100)
        rescue = self.R.__new__(self.R)
        rescue.gdb, rescue.suspect = gdb, None
        for waiting in (100, 60, 20):
            gdb.memory[self.R.UART_STATUS] = waiting
            self.assertEqual(rescue.look(), 0)
        self.assertEqual(gdb.written, {})


if __name__ == "__main__":
    unittest.main()
