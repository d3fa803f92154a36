#!/usr/bin/env python3
"""Which captions a text read by OCR holds: prints each CAPTION it cannot find
and exits 1 if there is one.
    ocr-readable.py [--exact] CAPTION... < OCR_TEXT
A caption counts as found where some stretch of the text is at most one edit in
six away from it (with --exact, none: for a figure such as "100%"), with
tesseract's usual slips forgiven: white space, case, and
Latin and Cyrillic letters of one shape ("He" for "Не"), and "н" for "м", which
it confuses in small type. A caption cut short by a widget too narrow for it
loses a word or more, which this does not forgive."""
import sys

LOOKALIKES = str.maketrans("aceopxyABCEHKMOPTXnmн", "асеорхуАВСЕНКМОРТХптм")


def normal(text):
    return "".join(text.translate(LOOKALIKES).lower().split())


def nearest(caption, text):
    """The smallest edit distance of caption to any stretch of text."""
    row = [0] * (len(text) + 1)
    for i, wanted in enumerate(caption, 1):
        next_row = [i] + [0] * len(text)
        for j, read in enumerate(text, 1):
            next_row[j] = min(row[j] + 1, next_row[j - 1] + 1, row[j - 1] + (wanted != read))
        row = next_row
    return min(row)


def main():
    captions = sys.argv[1:]
    exact = captions[:1] == ["--exact"]
    if exact:
        captions = captions[1:]
    text = normal(sys.stdin.read())
    missing = [c for c in captions if nearest(normal(c), text) > (0 if exact else len(normal(c)) // 6)]
    for caption in missing:
        print(caption)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
