#!/usr/bin/python3
"""Big-integer oracle for the TLInt tests: reads one operation per line, answers one line each.

Numbers are hexadecimal, negative ones with a leading '-'. Operations:
  add A B | sub A B | mul A B          -> result
  divmod A B                           -> quotient remainder (non-negative operands)
  pow X E M                            -> X^E mod M
  gcdinv A M                           -> gcd(A, M) and, when it is 1, A^-1 mod M (else 0)
  shl A BITS | shr A BITS              -> A shifted (BITS in decimal)
  dec A                                -> A in decimal
"""
import math
import sys


def h(v):
    return ("-" if v < 0 else "") + format(abs(v), "X")


def p(s):
    return -int(s[1:], 16) if s.startswith("-") else int(s, 16)


for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    op, args = w[0], w[1:]
    if op == "add":
        out = [h(p(args[0]) + p(args[1]))]
    elif op == "sub":
        out = [h(p(args[0]) - p(args[1]))]
    elif op == "mul":
        out = [h(p(args[0]) * p(args[1]))]
    elif op == "divmod":
        q, r = divmod(p(args[0]), p(args[1]))
        out = [h(q), h(r)]
    elif op == "pow":
        out = [h(pow(p(args[0]), p(args[1]), p(args[2])))]
    elif op == "gcdinv":
        a, m = p(args[0]), p(args[1])
        g = math.gcd(a, m)
        out = [h(g), h(pow(a, -1, m) if g == 1 and m > 1 else 0)]
    elif op == "shl":
        out = [h(p(args[0]) << int(args[1]))]
    elif op == "shr":
        out = [h(p(args[0]) >> int(args[1]))]
    elif op == "dec":
        out = [str(p(args[0]))]
    else:
        sys.exit("unknown operation " + op)
    print(" ".join(out))
