#!/usr/bin/env python3
"""The files of scripts/real-rom-tests.sh: a flash of old contents, a chip's three images, the flash a run must
leave, and where two flashes differ. Everything is drawn from seeded generators, so a run can be repeated byte for
byte. Python 3 standard library only.

    real-rom-images.py old FILE SIZE SEED               a flash of random old contents
    real-rom-images.py images DIR CHIP SEED             CHIP's bootloader, partition table (4MB) and app.bin
    real-rom-images.py expect OUT OLD [ADDR:FILE|erase:ADDR:SIZE]...
                                                        OLD after these writes and erasures, in this order
    real-rom-images.py compare EXPECTED ACTUAL          exit 1 and the differing ranges when they differ
    real-rom-images.py frames LOG [COUNT]               the last SLIP frames of a relay log, decoded
    real-rom-images.py requests LOG OFFSET              the names of the requests in a relay log from OFFSET on
"""
import hashlib
import random
import sys

SECTOR = 0x1000

# The chip identifier in an image's extended header.
CHIP_IDS = {"esp32": 0, "esp32c3": 5}

# Entry points and load addresses like a real bootloader's and application's (the download mode never runs them).
LOAD = {
    "esp32": {"boot": (0x40080400, 0x40080400), "app": (0x40081000, 0x3F400020)},
    "esp32c3": {"boot": (0x403CE000, 0x403CE000), "app": (0x42000020, 0x3C000020)},
}

OPCODES = {
    0x02: "FLASH_BEGIN", 0x03: "FLASH_DATA", 0x04: "FLASH_END", 0x08: "SYNC", 0x09: "WRITE_REG",
    0x0A: "READ_REG", 0x0B: "SPI_SET_PARAMS", 0x0D: "SPI_ATTACH", 0x0F: "CHANGE_BAUDRATE",
    0x10: "FLASH_DEFL_BEGIN", 0x11: "FLASH_DEFL_DATA", 0x12: "FLASH_DEFL_END", 0x13: "SPI_FLASH_MD5",
    0x14: "GET_SECURITY_INFO",
}


def le32(value):
    return value.to_bytes(4, "little")


def firmware_like(rng, size):
    """Bytes that deflate about as well as a real program does: runs of a few recurring 16-byte pieces among
    random ones, with 0xC0 and 0xDB among them, so the SLIP escapes travel in both the plain and the deflated
    stream."""
    pieces = [rng.randbytes(16) for _ in range(64)]
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(16) if rng.random() < 0.4 else rng.choice(pieces)
    return bytes(out[:size])


def image(chip, entry, load, payload):
    """An image of one segment: header (magic, one segment, dio, 4 MB at 40 MHz: what the runs ask for, so the
    flasher's header patch leaves it as it is), the extended header naming the chip (no SHA-256 appended), the
    segment, and the padding that puts the checksum in the last byte of a 16-byte line."""
    header = b"\xe9\x01\x02\x20" + le32(entry)
    extended = b"\xee\x00\x00\x00" + CHIP_IDS[chip].to_bytes(2, "little") + bytes(10)
    body = header + extended + le32(load) + le32(len(payload)) + payload
    checksum = 0xEF
    for byte in payload:
        checksum ^= byte
    body += bytes(15 - len(body) % 16)
    return body + bytes([checksum])


def partition_table():
    """The usual layout for 4 MB, closed by its MD5 entry and filled with 0xFF to its 3 KiB."""
    entries = b""
    for kind, subtype, offset, size, label in (
        (1, 2, 0x9000, 0x6000, b"nvs"),
        (1, 1, 0xF000, 0x1000, b"phy_init"),
        (0, 0, 0x10000, 0x100000, b"factory"),
    ):
        entries += b"\xaa\x50" + bytes([kind, subtype]) + le32(offset) + le32(size) + label.ljust(16, b"\0") + le32(0)
    table = entries + b"\xeb\xeb" + b"\xff" * 14 + hashlib.md5(entries).digest()
    return table + b"\xff" * (0xC00 - len(table))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def cmd_old(path, size, seed):
    write(path, random.Random("old " + seed).randbytes(int(size, 0)))


def cmd_images(directory, chip, seed):
    rng = random.Random(f"{chip} {seed}")
    boot_entry, boot_load = LOAD[chip]["boot"]
    app_entry, app_load = LOAD[chip]["app"]
    write(f"{directory}/{chip}_bootloader.bin", image(chip, boot_entry, boot_load, firmware_like(rng, 24 * 1024)))
    write(f"{directory}/{chip}_partitions_4MB.bin", partition_table())
    write(f"{directory}/app.bin", image(chip, app_entry, app_load, firmware_like(rng, 128 * 1024)))


def cmd_expect(out, old, *changes):
    """A write erases the 4 KiB sectors the image touches (so the rest of its last sector reads 0xFF), then
    puts the image there; an erasure leaves 0xFF."""
    with open(old, "rb") as f:
        flash = bytearray(f.read())
    for change in changes:
        kind, _, rest = change.partition(":")
        if kind == "erase":
            address, size = (int(part, 0) for part in rest.split(":"))
            flash[address:address + size] = b"\xff" * size
            continue
        address, path = change.split(":", 1)
        address = int(address, 0)
        with open(path, "rb") as f:
            data = f.read()
        end = -(-(address + len(data)) // SECTOR) * SECTOR
        flash[address:end] = b"\xff" * (end - address)
        flash[address:address + len(data)] = data
    write(out, flash)


def cmd_compare(expected_path, actual_path):
    with open(expected_path, "rb") as f:
        expected = f.read()
    with open(actual_path, "rb") as f:
        actual = f.read()
    if expected == actual:
        return 0
    if len(expected) != len(actual):
        print(f"the flash is {len(actual)} bytes, expected {len(expected)}")
        return 1
    # Differing ranges, merged across gaps of less than a sector, the first ten shown.
    ranges = []
    for i in range(len(expected)):
        if expected[i] != actual[i]:
            if ranges and i - ranges[-1][1] < SECTOR:
                ranges[-1][1] = i + 1
            else:
                ranges.append([i, i + 1])
    for start, end in ranges[:10]:
        erased = all(b == 0xFF for b in actual[start:end])
        print(f"differs at 0x{start:06x}..0x{end:06x} ({end - start} bytes){', 0xFF there' if erased else ''}")
    if len(ranges) > 10:
        print(f"... and {len(ranges) - 10} more ranges")
    return 1


def frames(data):
    """The SLIP frames of a byte stream, unescaped; bytes outside frames (the ROM's boot text) are left out."""
    out, current = [], None
    for byte in data:
        if byte == 0xC0:
            if current:
                out.append(bytes(current).replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb"))
            current = bytearray()
        elif current is not None:
            current.append(byte)
    return out


def describe(frame):
    if len(frame) < 8:
        return f"short frame {frame.hex()}"
    direction, opcode, size = frame[0], frame[1], int.from_bytes(frame[2:4], "little")
    name = OPCODES.get(opcode, f"0x{opcode:02x}")
    if direction == 0:
        words = " ".join(f"{int.from_bytes(frame[8 + i:12 + i], 'little'):#x}" for i in range(0, min(size, 16), 4))
        return f"request {name} size={size} [{words}]{' ...' if size > 16 else ''}"
    value = int.from_bytes(frame[4:8], "little")
    return f"answer {name} value={value:#x} body={frame[8:].hex()}"


def cmd_frames(log, count="12"):
    with open(log, "rb") as f:
        data = f.read()
    found = frames(data)
    print(f"{log}: {len(data)} bytes, {len(found)} frames; the last {min(len(found), int(count))}:")
    for frame in found[-int(count):]:
        print("  " + describe(frame))


def cmd_requests(log, offset):
    with open(log, "rb") as f:
        f.seek(int(offset))
        data = f.read()
    for frame in frames(data):
        if len(frame) >= 8 and frame[0] == 0:
            print(OPCODES.get(frame[1], f"0x{frame[1]:02x}"))


COMMANDS = {"old": cmd_old, "images": cmd_images, "expect": cmd_expect, "compare": cmd_compare,
            "frames": cmd_frames, "requests": cmd_requests}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    sys.exit(COMMANDS[sys.argv[1]](*sys.argv[2:]) or 0)
