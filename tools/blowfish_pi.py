#!/usr/bin/env python3
"""Prints the Blowfish initial P-array and S-boxes as C++ initialisers.

The 18 + 4 * 256 words are the hexadecimal digits of the fractional part of pi, taken
eight at a time in order. Pi is computed here with Machin's formula in integer
arithmetic, so the output depends on nothing but this script.

Usage: tools/blowfish_pi.py > fragment.inc  (paste between the clang-format markers in
engine/foundation/krllBlowfishRC4.cpp)
"""

WORDS = 18 + 4 * 256
GUARD = 64  # extra bits against truncation error


def arctan_inv(x: int, one: int) -> int:
    """arctan(1/x) scaled by one."""
    total = term = one // x
    x2 = x * x
    n = 1
    sign = -1
    while term:
        term //= x2
        total += sign * (term // (2 * n + 1))
        sign = -sign
        n += 1
    return total


def pi_fraction_words() -> list[int]:
    bits = WORDS * 32 + GUARD
    one = 1 << bits
    pi = 16 * arctan_inv(5, one) - 4 * arctan_inv(239, one)
    frac = (pi - 3 * one) >> GUARD  # fractional part, WORDS * 32 bits
    return [(frac >> (32 * (WORDS - 1 - k))) & 0xFFFFFFFF for k in range(WORDS)]


def rows(words: list[int], indent: str) -> None:
    for k in range(0, len(words), 6):
        print(indent + ", ".join(f"0x{w:08X}" for w in words[k:k + 6]) + ",")


def main() -> None:
    w = pi_fraction_words()
    print("const uint32_t krBlowfishInitialP[18] = {")
    rows(w[:18], "    ")
    print("};")
    print()
    print("const uint32_t krBlowfishInitialS[4][256] = {")
    for box in range(4):
        start = 18 + 256 * box
        print(f"    {{  // S{box + 1}")
        rows(w[start:start + 256], "        ")
        print("    },")
    print("};")


if __name__ == "__main__":
    main()
