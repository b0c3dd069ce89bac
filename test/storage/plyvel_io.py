"""Reads and writes LevelDB databases with plyvel, as an independent check of our engine.

  plyvel_io.py dump <db>            prints every entry in iteration order as "hexkey hexvalue"
  plyvel_io.py write <db> <file>    stores the "hexkey hexvalue" lines of <file>
"""
import sys

import plyvel


def dump(path):
    db = plyvel.DB(path, create_if_missing=False)
    try:
        for key, value in db.iterator():
            sys.stdout.write("%s %s\n" % (key.hex(), value.hex()))
    finally:
        db.close()


def write(path, entries_file):
    # A small write buffer so that the entries land in several table files.
    db = plyvel.DB(path, create_if_missing=True, write_buffer_size=64 * 1024)
    try:
        with open(entries_file) as f:
            # Either hex field may be empty (the empty key, an empty value).
            lines = [line.rstrip("\n").partition(" ") for line in f if line != "\n"]
        with db.write_batch() as wb:
            for i, (key_hex, _, value_hex) in enumerate(lines):
                key = bytes.fromhex(key_hex)
                value = bytes.fromhex(value_hex)
                wb.put(key, value)
                if i % 500 == 499:
                    wb.write()
                    wb.clear()
        db.compact_range()
    finally:
        db.close()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "dump":
        dump(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
