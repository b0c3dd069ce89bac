#!/usr/bin/env python3
"""Independent checks of the national suite's mnemonics, on Debian's python3-mnemonic and
hashlib's SM3.

  mnemonic_check.py wordlist FILE    FILE must equal the BIP-39 English list byte for byte
  mnemonic_check.py sentence HEX...  one English sentence per entropy (SM3 checksum)
"""
import hashlib
import os
import sys

import mnemonic


def english_words():
    return mnemonic.Mnemonic("english").wordlist


def check_wordlist(path):
    ours = open(path, "rb").read()
    pkg = os.path.join(os.path.dirname(mnemonic.__file__), "wordlist", "english.txt")
    theirs = open(pkg, "rb").read()
    if ours != theirs:
        print("differs from", pkg)
        return 1
    if ours.decode().split("\n")[:-1] != english_words():
        print("differs from the module's list")
        return 1
    print("same")
    return 0


def sentence(entropy):
    words = english_words()
    bits = len(entropy) * 8
    check_bits = bits // 32
    checksum = hashlib.new("sm3", entropy).digest()[1] >> (8 - check_bits)
    value = (int.from_bytes(entropy, "big") << check_bits) | checksum
    count = (bits + check_bits) // 11
    return " ".join(words[(value >> (11 * (count - 1 - i))) & 2047] for i in range(count))


def main():
    if sys.argv[1] == "wordlist":
        return check_wordlist(sys.argv[2])
    for h in sys.argv[2:]:
        print(sentence(bytes.fromhex(h)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
