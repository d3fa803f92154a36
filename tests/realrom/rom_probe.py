#!/usr/bin/env python3
"""Speaks SLIP to a ROM serial bootloader on a port (a module's UART, the QEMU kit's relay, or orvanta-romsim) and
prints every answer frame to a scripted list of requests: each request, then each frame that arrived before the
line went quiet, raw and decoded.

    rom_probe.py --chip esp32 PORT                 # the raw exchange, for reading
    rom_probe.py --chip esp32 --normalised PORT    # one line a step, for comparing two ROMs

The normalised transcript leaves out timings and raw bytes, folds repeated frames into one line with a count, and
masks what differs by nature between two chips of a kind (the eFuse words). Two transcripts of the same script,
one from the chip's own ROM and one from the simulator, should be equal line for line.

Python 3 standard library only.
"""
import argparse
import os
import select
import sys
import termios
import time
import zlib

SYNC_DATA = bytes([0x07, 0x07, 0x12, 0x20]) + bytes([0x55] * 32)

OPCODES = {
    0x02: "FLASH_BEGIN", 0x03: "FLASH_DATA", 0x04: "FLASH_END", 0x08: "SYNC", 0x09: "WRITE_REG", 0x0A: "READ_REG",
    0x0B: "SPI_SET_PARAMS", 0x0D: "SPI_ATTACH", 0x0F: "CHANGE_BAUDRATE", 0x10: "FLASH_DEFL_BEGIN",
    0x0E: "READ_FLASH_SLOW", 0x11: "FLASH_DEFL_DATA", 0x12: "FLASH_DEFL_END", 0x13: "SPI_FLASH_MD5",
    0x14: "GET_SECURITY_INFO",
}

# Per chip: status bytes, the chip's FLASH_BEGIN form (4 words; 5 with the encryption word on the later chips) and
# an eFuse word holding part of the MAC.
CHIPS = {
    "esp8266": {"status": 2, "begin_words": 4, "efuse": 0x3FF00050},
    "esp32": {"status": 4, "begin_words": 4, "efuse": 0x3FF5A004},
    "esp32s2": {"status": 4, "begin_words": 5, "efuse": 0x3F41A044},
    "esp32s3": {"status": 4, "begin_words": 5, "efuse": 0x60007044},
    "esp32c3": {"status": 4, "begin_words": 5, "efuse": 0x60008844},
    "esp32c6": {"status": 4, "begin_words": 5, "efuse": 0x600B0844},
}

RATES = {9600: termios.B9600, 57600: termios.B57600, 115200: termios.B115200, 230400: termios.B230400,
         460800: termios.B460800, 921600: termios.B921600}

CHIP_DETECT = 0x40001000
GET_SECURITY_INFO = 0x14
SECURITY_STATE_BYTES = 12
BLOCK = 0x400
# The probe's images: every byte value, so 0xC0 and 0xDB travel escaped.
PLAIN = bytes((i * 7 + 3) & 0xFF for i in range(2 * BLOCK))
PLAIN_OFFSET = 0x10000
DEFLATED_IMAGE = bytes(range(256)) * 5
DEFLATED_OFFSET = 0x20000


def words(*values):
    return b"".join(v.to_bytes(4, "little") for v in values)


def checksum(block):
    value = 0xEF
    for byte in block:
        value ^= byte
    return value


class Step:
    """One request: what goes out, and how its answers are shown in the normalised transcript."""

    def __init__(self, label, opcode, data=b"", check=0, size_field=None, mask_value=False, new_rate=None,
                 then=()):
        self.label = label
        self.opcode = opcode
        self.data = data
        self.check = check
        self.size_field = len(data) if size_field is None else size_field
        self.mask_value = mask_value
        self.new_rate = new_rate  # the line moves to this rate once the ROM has said yes
        self.then = then  # the data of requests of the same opcode sent right behind it, without awaiting an answer

    def packet(self):
        return bytes([0x00, self.opcode]) + self.size_field.to_bytes(2, "little") + words(self.check) + self.data

    def frames(self):
        """The SLIP frames this step sends back to back."""
        followers = [Step(self.label, self.opcode, data).packet() for data in self.then]
        return b"".join(slip_encode(packet) for packet in [self.packet()] + followers)


def begin(opcode, chip, size, blocks, offset, word_count=None):
    fields = [size, blocks, BLOCK, offset, 0][: word_count or CHIPS[chip]["begin_words"]]
    return opcode, words(*fields)


def block_request(seq, block, bad_checksum=False):
    return words(len(block), seq, 0, 0) + block, checksum(block) ^ (1 if bad_checksum else 0)


def script_main(chip):
    """Every command the flasher sends, and the ROM's refusals, in one session that ends with FLASH_END."""
    other_words = 9 - CHIPS[chip]["begin_words"]
    efuse = CHIPS[chip]["efuse"]
    stream = zlib.compress(DEFLATED_IMAGE, 9)
    data0, sum0 = block_request(0, PLAIN[:BLOCK])
    data1, sum1 = block_request(1, PLAIN[BLOCK:])
    bad1, badsum1 = block_request(1, PLAIN[BLOCK:], bad_checksum=True)
    late2, latesum2 = block_request(2, PLAIN[BLOCK:])
    defl, deflsum = block_request(0, stream)
    return [
        Step("READ_REG chip-detect before the first SYNC", 0x0A, words(CHIP_DETECT)),
        Step("unknown 0x99 before the first SYNC", 0x99),
        Step("SYNC", 0x08, SYNC_DATA),
        Step("unknown 0x99 after SYNC", 0x99),
        Step("SYNC after a refusal", 0x08, SYNC_DATA),
        Step("GET_SECURITY_INFO", 0x14),
        Step("READ_REG chip-detect", 0x0A, words(CHIP_DETECT)),
        Step("unknown 0x99 after READ_REG", 0x99),
        Step("READ_REG chip-detect after a refusal", 0x0A, words(CHIP_DETECT)),
        Step("READ_REG eFuse word", 0x0A, words(efuse), mask_value=True),
        Step("READ_REG with 8 data bytes", 0x0A, words(CHIP_DETECT, 0)),
        Step("FLASH_BEGIN before SPI_ATTACH", *begin(0x02, chip, BLOCK, 1, PLAIN_OFFSET)),
        Step("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
        Step("unknown 0x99 after SPI_ATTACH", 0x99),
        Step("CHANGE_BAUDRATE 460800,0", 0x0F, words(460800, 0), new_rate=460800),
        Step("CHANGE_BAUDRATE 115200,460800", 0x0F, words(115200, 460800), new_rate=115200),
        Step("FLASH_BEGIN with %d words" % other_words, *begin(0x02, chip, 2 * BLOCK, 2, PLAIN_OFFSET, other_words)),
        Step("FLASH_BEGIN", *begin(0x02, chip, 2 * BLOCK, 2, PLAIN_OFFSET)),
        Step("FLASH_DATA seq 0", 0x03, data0, sum0),
        Step("FLASH_DATA seq 1 bad checksum", 0x03, bad1, badsum1),
        Step("FLASH_DATA seq 2 out of sequence", 0x03, late2, latesum2),
        Step("FLASH_DATA seq 1 size field 16", 0x03, data1, sum1, size_field=16),
        Step("FLASH_DATA seq 1", 0x03, data1, sum1),
        Step("SPI_FLASH_MD5 of the plain image", 0x13, words(PLAIN_OFFSET, len(PLAIN), 0, 0)),
        Step("FLASH_BEGIN past the flash end", *begin(0x02, chip, 0x2000, 2, 0x3FF000)),
        Step("FLASH_BEGIN wholly past the flash end", *begin(0x02, chip, 0x1000, 1, 0x1000000)),
        Step("FLASH_DEFL_BEGIN", *begin(0x10, chip, len(DEFLATED_IMAGE), 1, DEFLATED_OFFSET)),
        Step("FLASH_DEFL_DATA seq 0 (%d bytes of zlib)" % len(stream), 0x11, defl, deflsum),
        Step("SPI_FLASH_MD5 of the deflated image", 0x13, words(DEFLATED_OFFSET, len(DEFLATED_IMAGE), 0, 0)),
        Step("FLASH_END 1", 0x04, words(1)),
    ]


def script_defl_end(chip):
    """A compressed write ended with FLASH_DEFL_END, then whether the loader still answers."""
    stream = zlib.compress(DEFLATED_IMAGE, 9)
    defl, deflsum = block_request(0, stream)
    return [
        Step("SYNC", 0x08, SYNC_DATA),
        Step("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
        Step("FLASH_DEFL_BEGIN", *begin(0x10, chip, len(DEFLATED_IMAGE), 1, DEFLATED_OFFSET)),
        Step("FLASH_DEFL_DATA seq 0 (%d bytes of zlib)" % len(stream), 0x11, defl, deflsum),
        Step("FLASH_DEFL_END 1", 0x12, words(1)),
        Step("SYNC after FLASH_DEFL_END 1", 0x08, SYNC_DATA),
        Step("READ_REG chip-detect after FLASH_DEFL_END 1", 0x0A, words(CHIP_DETECT)),
        Step("FLASH_DEFL_END 0", 0x12, words(0)),
        Step("SYNC after FLASH_DEFL_END 0", 0x08, SYNC_DATA),
    ]


def script_buffer(chip):
    """What the status bytes and the value carry over from earlier answers: after an MD5's digits, after a failure,
    and the refusal of an unknown command after answers with a body."""
    return [
        Step("SYNC", 0x08, SYNC_DATA),
        Step("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
        Step("SPI_FLASH_MD5 of 0x0-0x3ff", 0x13, words(0, BLOCK, 0, 0)),
        Step("SPI_ATTACH after the digits", 0x0D, words(0, 0)),
        Step("unknown 0x99 after SPI_ATTACH", 0x99),
        Step("SPI_FLASH_MD5 of 0x1000-0x13ff", 0x13, words(0x1000, BLOCK, 0, 0)),
        Step("unknown 0x99 after SPI_FLASH_MD5", 0x99),
        Step("GET_SECURITY_INFO", 0x14),
        Step("unknown 0x99 after GET_SECURITY_INFO", 0x99),
        Step("FLASH_DATA without FLASH_BEGIN", 0x03, *block_request(0, PLAIN[:BLOCK])),
        Step("unknown 0x99 after a failed FLASH_DATA", 0x99),
        Step("SYNC after a failure", 0x08, SYNC_DATA),
        Step("READ_REG chip-detect", 0x0A, words(CHIP_DETECT)),
        Step("CHANGE_BAUDRATE 115200,0", 0x0F, words(115200, 0)),
        Step("SPI_ATTACH with 4 data bytes", 0x0D, words(0)),
        Step("SPI_FLASH_MD5 with 8 data bytes", 0x13, words(0, BLOCK)),
    ]


def script_sequence(chip):
    """Where FLASH_DATA blocks land: sequence numbers, blocks past the announced region, a padded last block."""
    region = 0x30000
    blocks = [bytes([fill]) * BLOCK for fill in (0xA1, 0xB2, 0xC3, 0xD4)]
    md5_steps = [Step("SPI_FLASH_MD5 of block %d" % n, 0x13, words(region + n * BLOCK, BLOCK, 0, 0))
                 for n in range(4)]
    padded = PLAIN[:0x100] + b"\xff" * (BLOCK - 0x100)
    return [
        Step("SYNC", 0x08, SYNC_DATA),
        Step("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
        Step("FLASH_BEGIN 3 blocks", *begin(0x02, chip, 3 * BLOCK, 3, region)),
        Step("FLASH_DATA seq 1 first (A1)", 0x03, *block_request(1, blocks[0])),
        Step("FLASH_DATA seq 0 (B2)", 0x03, *block_request(0, blocks[1])),
        Step("FLASH_DATA seq 7 (C3)", 0x03, *block_request(7, blocks[2])),
        Step("FLASH_DATA seq 3, a fourth block (D4)", 0x03, *block_request(3, blocks[3])),
    ] + md5_steps + [
        Step("FLASH_BEGIN 0x500 bytes in 2 blocks", *begin(0x02, chip, 0x500, 2, region + 0x2000)),
        Step("FLASH_DATA seq 0", 0x03, *block_request(0, PLAIN[:BLOCK])),
        Step("FLASH_DATA seq 1, padded to a whole block", 0x03, *block_request(1, padded)),
        Step("SPI_FLASH_MD5 of the padded block", 0x13, words(region + 0x2000 + BLOCK, BLOCK, 0, 0)),
        Step("FLASH_BEGIN 1 block of 0x800", *begin(0x02, chip, 0x800, 1, region + 0x4000)),
        Step("FLASH_DATA of 0x800 bytes", 0x03, *block_request(0, PLAIN)),
        Step("FLASH_DATA of 0x200 bytes", 0x03, *block_request(0, PLAIN[:0x200])),
        Step("FLASH_BEGIN of size 0", *begin(0x02, chip, 0, 0, region + 0x6000)),
        Step("FLASH_DATA after a FLASH_BEGIN of size 0", 0x03, *block_request(0, PLAIN[:BLOCK])),
        Step("FLASH_BEGIN 1 block", *begin(0x02, chip, BLOCK, 1, region + 0x8000)),
        Step("FLASH_DATA seq 0", 0x03, *block_request(0, PLAIN[:BLOCK])),
        Step("FLASH_END 0 after a whole write", 0x04, words(0)),
    ]


def script_sticky(chip):
    """Which answers keep the error code of an earlier failure, and how failed data blocks move the sequence."""
    fail = Step("FLASH_BEGIN past the flash end (fails)", *begin(0x02, chip, 0x2000, 2, 0x3FF000))
    e5 = bytes([0xE5]) * BLOCK
    a5 = bytes([0x5A]) * BLOCK
    stream = zlib.compress(DEFLATED_IMAGE, 9)
    broken = stream[:2] + b"\xff" * 40
    steps = [Step("SYNC", 0x08, SYNC_DATA), Step("SPI_ATTACH 0,0", 0x0D, words(0, 0))]
    for label, opcode, data in [("READ_REG chip-detect", 0x0A, words(CHIP_DETECT)),
                                ("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
                                ("CHANGE_BAUDRATE 115200,0", 0x0F, words(115200, 0)),
                                ("GET_SECURITY_INFO", 0x14, b""),
                                ("unknown 0x99", 0x99, b""),
                                ("FLASH_BEGIN after the refusal", *begin(0x02, chip, 2 * BLOCK, 2, 0x40000)),
                                ("SPI_FLASH_MD5", 0x13, words(0x40000, BLOCK, 0, 0)),
                                ("FLASH_BEGIN after SPI_FLASH_MD5", *begin(0x02, chip, 2 * BLOCK, 2, 0x40000)),
                                ("SYNC", 0x08, SYNC_DATA),
                                ("FLASH_DEFL_BEGIN", *begin(0x10, chip, len(DEFLATED_IMAGE), 1, 0x60000))]:
        steps += [fail, Step(label + " after a failure", opcode, data)]
    return steps + [
        Step("FLASH_BEGIN 2 blocks", *begin(0x02, chip, 2 * BLOCK, 2, 0x40000)),
        Step("FLASH_DATA seq 0 bad checksum (E5)", 0x03, *block_request(0, e5, bad_checksum=True)),
        Step("SPI_FLASH_MD5 of block 0", 0x13, words(0x40000, BLOCK, 0, 0)),
        Step("FLASH_DATA seq 1 (5A)", 0x03, *block_request(1, a5)),
        Step("FLASH_DATA seq 0 (5A)", 0x03, *block_request(0, a5)),
        Step("SPI_FLASH_MD5 of block 0", 0x13, words(0x40000, BLOCK, 0, 0)),
        Step("SPI_FLASH_MD5 of block 1", 0x13, words(0x40400, BLOCK, 0, 0)),
        Step("FLASH_BEGIN 1 block", *begin(0x02, chip, BLOCK, 1, 0x50000)),
        Step("FLASH_DATA seq 0 (5A)", 0x03, *block_request(0, a5)),
        Step("FLASH_DATA seq 1 beyond the announced blocks (E5)", 0x03, *block_request(1, e5)),
        Step("SPI_FLASH_MD5 of the block beyond", 0x13, words(0x50400, BLOCK, 0, 0)),
        Step("FLASH_DEFL_BEGIN", *begin(0x10, chip, len(DEFLATED_IMAGE), 1, 0x60000)),
        Step("FLASH_DEFL_DATA seq 1", 0x11, *block_request(1, stream)),
        Step("FLASH_DEFL_DATA seq 0 bad checksum", 0x11, *block_request(0, stream, bad_checksum=True)),
        Step("FLASH_DEFL_DATA seq 0 broken stream", 0x11, *block_request(0, broken)),
        Step("FLASH_DEFL_DATA seq 1 broken stream", 0x11, *block_request(1, broken)),
        Step("FLASH_DEFL_BEGIN of 0x100 bytes", *begin(0x10, chip, 0x100, 1, 0x70000)),
        Step("FLASH_DEFL_DATA inflating to 0x500", 0x11, *block_request(0, stream)),
        Step("SPI_FLASH_MD5 of 0x500 inflated", 0x13, words(0x70000, len(DEFLATED_IMAGE), 0, 0)),
    ]


def script_misc(chip):
    """Requests the others leave out: broken SYNCs, a block longer than the announced block size, blocks of other
    lengths, the error code after a refusal, and a baud rate of 0 last (it may leave the line unusable)."""
    a5 = bytes([0x5A]) * BLOCK
    return [
        Step("SYNC", 0x08, SYNC_DATA),
        Step("SYNC with a wrong pattern", 0x08, bytes([0x07, 0x07, 0x12, 0x21]) + bytes([0x55] * 32)),
        Step("SYNC cut short", 0x08, SYNC_DATA[:20]),
        Step("READ_REG chip-detect", 0x0A, words(CHIP_DETECT)),
        Step("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
        Step("FLASH_BEGIN past the flash end (fails)", *begin(0x02, chip, 0x2000, 2, 0x3FF000)),
        Step("unknown 0x99", 0x99),
        Step("FLASH_BEGIN with block size 0x200", 0x02,
             words(*[0x1000, 8, 0x200, 0x40000, 0][:CHIPS[chip]["begin_words"]])),
        Step("FLASH_DATA of 0x400 bytes, twice the block size", 0x03, *block_request(0, a5)),
        Step("FLASH_DATA of 0x200 bytes", 0x03, *block_request(1, PLAIN[:0x200])),
        Step("FLASH_DATA of 0x400 bytes", 0x03, *block_request(2, PLAIN[0x200:0x600])),
        Step("SPI_FLASH_MD5 of 0x40000-0x409ff", 0x13, words(0x40000, 0xA00, 0, 0)),
        Step("FLASH_DATA of 0 bytes", 0x03, *block_request(3, b"")),
        Step("CHANGE_BAUDRATE 0,0", 0x0F, words(0, 0)),
        Step("READ_REG chip-detect after a rate of 0", 0x0A, words(CHIP_DETECT)),
    ]


def script_no_begin(chip):
    """FLASH_DATA with no FLASH_BEGIN since the reset: refused, or written, and where."""
    a5 = bytes([0x5A]) * BLOCK
    return [
        Step("SYNC", 0x08, SYNC_DATA),
        Step("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
        Step("SPI_FLASH_MD5 of 0x0-0x7ff", 0x13, words(0, 2 * BLOCK, 0, 0)),
        Step("FLASH_DATA seq 0 with no FLASH_BEGIN", 0x03, *block_request(0, a5)),
        Step("FLASH_DATA seq 1 with no FLASH_BEGIN", 0x03, *block_request(1, a5)),
        Step("SPI_FLASH_MD5 of 0x0-0x7ff", 0x13, words(0, 2 * BLOCK, 0, 0)),
    ]


def script_more(chip):
    """A short block's place, and the error code after WRITE_REG, SPI_SET_PARAMS and the ends of a write."""
    fail = Step("FLASH_BEGIN past the flash end (fails)", *begin(0x02, chip, 0x2000, 2, 0x3FF000))
    a5 = bytes([0x5A]) * BLOCK
    scratch = 0x3FF4804C if chip == "esp32" else 0x60008050  # RTC_CNTL_STORE0
    return [
        Step("SYNC", 0x08, SYNC_DATA),
        Step("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
        Step("FLASH_BEGIN 4 blocks", *begin(0x02, chip, 4 * BLOCK, 4, 0x40000)),
        Step("FLASH_DATA seq 0 of 0x200 bytes", 0x03, *block_request(0, PLAIN[:0x200])),
        Step("FLASH_DATA seq 1 (5A)", 0x03, *block_request(1, a5)),
        Step("SPI_FLASH_MD5 of 0x40200-0x405ff", 0x13, words(0x40200, BLOCK, 0, 0)),
        Step("SPI_FLASH_MD5 of 0x40400-0x407ff", 0x13, words(0x40400, BLOCK, 0, 0)),
        fail,
        Step("WRITE_REG RTC_CNTL_STORE0 after a failure", 0x09, words(scratch, 0x12345678, 0xFFFFFFFF, 0)),
        Step("READ_REG RTC_CNTL_STORE0", 0x0A, words(scratch)),
        fail,
        Step("SPI_SET_PARAMS after a failure", 0x0B, words(0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF)),
        fail,
        Step("FLASH_DEFL_END 1 after a failure", 0x12, words(1)),
        fail,
        Step("FLASH_END 0 after a failure", 0x04, words(0)),
    ]


def script_first(chip):
    """A fresh ROM's first answers: an unknown command before any answer, and the value before any SYNC or
    READ_REG."""
    return [
        Step("unknown 0x99 first of all", 0x99),
        Step("SPI_ATTACH 0,0 before the first SYNC", 0x0D, words(0, 0)),
        Step("unknown 0x99 after SPI_ATTACH", 0x99),
        Step("SYNC", 0x08, SYNC_DATA),
    ]


def script_end(chip):
    """FLASH_END with no write begun."""
    return [
        Step("SYNC", 0x08, SYNC_DATA),
        Step("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
        Step("FLASH_END 1 with no write begun", 0x04, words(1)),
    ]


def script_end_partial(chip):
    """FLASH_END with one of two announced blocks written."""
    return [
        Step("SYNC", 0x08, SYNC_DATA),
        Step("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
        Step("FLASH_BEGIN 2 blocks", *begin(0x02, chip, 2 * BLOCK, 2, 0x40000)),
        Step("FLASH_DATA seq 0", 0x03, *block_request(0, PLAIN[:BLOCK])),
        Step("FLASH_END 0 with a block still due", 0x04, words(0)),
    ]


def script_end_after_failure(chip):
    """FLASH_END after a whole write and a FLASH_BEGIN that failed."""
    return [
        Step("SYNC", 0x08, SYNC_DATA),
        Step("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
        Step("FLASH_BEGIN 1 block", *begin(0x02, chip, BLOCK, 1, 0x40000)),
        Step("FLASH_DATA seq 0", 0x03, *block_request(0, PLAIN[:BLOCK])),
        Step("FLASH_BEGIN past the flash end (fails)", *begin(0x02, chip, 0x2000, 2, 0x3FF000)),
        Step("FLASH_END 0 after the failed FLASH_BEGIN", 0x04, words(0)),
    ]


def script_read(chip):
    """READ_FLASH_SLOW: lengths up to 64 and beyond, 0, unaligned, past the flash end before and after SPI_SET_PARAMS,
    and requests sent back to back before the first answer. On a flash whose every 32-bit word holds its own address,
    each answer shows where it was read."""
    def read(address, length):
        return words(address, length)
    return [
        Step("SYNC", 0x08, SYNC_DATA),
        Step("SPI_ATTACH 0,0", 0x0D, words(0, 0)),
        Step("READ_FLASH_SLOW 0x1000 64", 0x0E, read(0x1000, 64)),
        Step("READ_FLASH_SLOW 0x1000 16", 0x0E, read(0x1000, 16)),
        Step("READ_FLASH_SLOW 0x1000 1", 0x0E, read(0x1000, 1)),
        Step("READ_FLASH_SLOW 0x1001 6", 0x0E, read(0x1001, 6)),
        Step("READ_FLASH_SLOW 0x1000 65", 0x0E, read(0x1000, 65)),
        Step("READ_FLASH_SLOW 0x1000 0", 0x0E, read(0x1000, 0)),
        Step("READ_FLASH_SLOW 0x1000 1024", 0x0E, read(0x1000, 1024)),
        Step("unknown 0x99 after READ_FLASH_SLOW", 0x99),
        Step("READ_FLASH_SLOW with 4 data bytes", 0x0E, words(0x1000)),
        Step("READ_FLASH_SLOW 0x1fffe0 64 (across 2 MiB)", 0x0E, read(0x1FFFE0, 64)),
        Step("READ_FLASH_SLOW 0x200000 64", 0x0E, read(0x200000, 64)),
        Step("READ_FLASH_SLOW 0x1000000 64", 0x0E, read(0x1000000, 64)),
        Step("SPI_SET_PARAMS 4 MiB", 0x0B, words(0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF)),
        Step("READ_FLASH_SLOW 0x200000 64 after SPI_SET_PARAMS", 0x0E, read(0x200000, 64)),
        Step("READ_FLASH_SLOW 0x3fffc0 64", 0x0E, read(0x3FFFC0, 64)),
        Step("READ_FLASH_SLOW 0x3fffe0 64 (across the end)", 0x0E, read(0x3FFFE0, 64)),
        Step("READ_FLASH_SLOW 0x400000 64 (at the end)", 0x0E, read(0x400000, 64)),
        Step("READ_FLASH_SLOW 0x1000 64 after the failures", 0x0E, read(0x1000, 64)),
        Step("4 x READ_FLASH_SLOW 64 back to back, 0x2000 to 0x20c0", 0x0E, read(0x2000, 64),
             then=[read(0x2000 + 64 * n, 64) for n in range(1, 4)]),
        Step("16 x READ_FLASH_SLOW 64 back to back, 0x3000 to 0x33c0", 0x0E, read(0x3000, 64),
             then=[read(0x3000 + 64 * n, 64) for n in range(1, 16)]),
        Step("SPI_FLASH_MD5 of 0x3000-0x33ff", 0x13, words(0x3000, 0x400, 0, 0)),
    ]


SCRIPTS = {"main": script_main, "defl-end": script_defl_end, "buffer": script_buffer, "sequence": script_sequence,
           "sticky": script_sticky, "misc": script_misc, "no-begin": script_no_begin, "more": script_more, "first": script_first,
           "end": script_end, "end-partial": script_end_partial, "end-after-failure": script_end_after_failure, "read": script_read}


def slip_encode(packet):
    return b"\xc0" + packet.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


def slip_split(raw):
    """The frames between delimiters (unescaped) and the bytes outside any frame."""
    frames, junk = [], bytearray()
    parts = raw.split(b"\xc0")
    # Bytes before the first delimiter, or after the last, belong to no frame.
    junk += parts[0]
    if len(parts) > 1:
        junk += parts[-1]
    for part in parts[1:-1]:
        if part:
            frames.append(part.replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb"))
    return frames, bytes(junk)


def decode(frame, status_bytes):
    """The fields of an answer frame, or None for a frame too short to be one."""
    if len(frame) < 8:
        return None
    size = int.from_bytes(frame[2:4], "little")
    payload = frame[8:]
    body_len = max(0, size - status_bytes)
    return {
        "direction": frame[0], "opcode": frame[1], "size": size, "value": int.from_bytes(frame[4:8], "little"),
        "body": payload[:body_len], "status": payload[body_len:], "length_ok": len(payload) == size,
    }


def open_port(path, rate):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    set_rate(fd, rate)
    termios.tcflush(fd, termios.TCIOFLUSH)
    return fd


def set_rate(fd, rate):
    attr = termios.tcgetattr(fd)
    attr[0] = 0
    attr[1] = 0
    attr[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attr[3] = 0
    attr[4] = attr[5] = RATES[rate]
    attr[6][termios.VMIN] = 0
    attr[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSADRAIN, attr)


def exchange(fd, frame, first_ms, quiet_ms):
    """Sends the frames; returns what arrived until the line was quiet for quiet_ms after an answer (or for first_ms
    when nothing came), with the arrival time of the first byte."""
    sent = 0
    while sent < len(frame):
        try:
            sent += os.write(fd, frame[sent:])
        except BlockingIOError:
            select.select([], [fd], [], 0.1)
    start = time.monotonic()
    raw = bytearray()
    first = None
    while True:
        wait = first_ms if not raw else quiet_ms
        ready, _, _ = select.select([fd], [], [], wait / 1000.0)
        if not ready:
            return bytes(raw), first
        try:
            chunk = os.read(fd, 4096)
        except BlockingIOError:
            continue
        if not chunk:
            return bytes(raw), first
        if first is None:
            first = time.monotonic() - start
        raw += chunk


def describe(fields, step, normalised):
    if fields is None:
        return "not an answer frame"
    opcode = fields["opcode"]
    name = OPCODES.get(opcode, "?")
    own = opcode == step.opcode
    value = "masked" if normalised and step.mask_value and own else "0x%08x" % fields["value"]
    body = fields["body"]
    body_text = "-" if not body else (repr(body.decode()) if body.isascii() and body.isalnum() else body.hex(" "))
    if normalised and own and opcode == GET_SECURITY_INFO and len(body) >= SECURITY_STATE_BYTES:
        # Flags, flash encryption count and key purposes: the chip's eFuses, like its MAC.
        body_text = "masked " + body[SECURITY_STATE_BYTES:].hex(" ")
    text = "dir=%02x op=%02x %s size=%d value=%s body=%s status=%s" % (
        fields["direction"], opcode, name, fields["size"], value, body_text, fields["status"].hex(" ") or "-")
    if not fields["length_ok"]:
        text += " (size field does not match the frame)"
    return text


def fold(lines):
    """Runs of equal lines as one line with a count."""
    folded = []
    for line in lines:
        if folded and folded[-1][0] == line:
            folded[-1][1] += 1
        else:
            folded.append([line, 1])
    return ["%d x %s" % (count, line) for line, count in folded]


def run(args):
    steps = SCRIPTS[args.script](args.chip)
    status_bytes = CHIPS[args.chip]["status"]
    fd = open_port(args.port, args.rate)
    try:
        if not args.normalised:
            print("# script %s, chip %s, port %s" % (args.script, args.chip, args.port))
        for number, step in enumerate(steps, 1):
            raw, first = exchange(fd, step.frames(), args.first_ms, args.quiet_ms)
            frames, junk = slip_split(raw)
            decoded = [decode(frame, status_bytes) for frame in frames]
            lines = [describe(fields, step, args.normalised) for fields in decoded]
            if args.normalised:
                answers = "; ".join(fold(lines)) if lines else "no answer"
                print("%s -> %s" % (step.label, answers))
            else:
                print("#%d %s" % (number, step.label))
                framed = step.frames()
                print("  > %s" % framed.hex(" ") if len(framed) <= 72 else
                      "  > %s ... (%d bytes framed)" % (framed[:48].hex(" "), len(framed)))
                if first is not None:
                    print("  first byte after %.0f ms" % (first * 1000))
                for frame, line in zip(frames, lines):
                    print("  < %s" % slip_encode(frame).hex(" "))
                    print("      %s" % line)
                if junk:
                    print("  bytes outside frames: %s" % junk.hex(" "))
                if not frames:
                    print("  (no answer)")
            ok = [f for f in decoded if f and f["opcode"] == step.opcode and f["status"][:1] == b"\x00"]
            if step.new_rate and ok:
                set_rate(fd, step.new_rate)
        return 0
    finally:
        os.close(fd)


def main():
    scripts = "\n".join("  %-18s %s" % (name, " ".join(make.__doc__.split())) for name, make in SCRIPTS.items())
    parser = argparse.ArgumentParser(description=__doc__, epilog="scripts:\n" + scripts,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("port", help="the serial port, or a pseudo-terminal")
    parser.add_argument("--chip", choices=sorted(CHIPS), required=True)
    parser.add_argument("--script", choices=sorted(SCRIPTS), default="main")
    parser.add_argument("--rate", type=int, choices=sorted(RATES), default=115200)
    parser.add_argument("--first-ms", type=int, default=1500, help="wait this long for an answer to begin")
    parser.add_argument("--quiet-ms", type=int, default=250, help="an answer has ended after this much silence")
    parser.add_argument("--normalised", action="store_true", help="one line a step, for comparing two transcripts")
    return run(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
