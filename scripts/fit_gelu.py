#!/usr/bin/env python3
"""Fits the polynomial tables of the exact vector GELU (kernels/gelu.cpp).

erf on [0, 6) is cut into 16 pieces of width 0.375. Piece 0 is erf(x) = x * P0(x^2);
piece i > 0 is erf(x) = Pi(x - c_i) around its midpoint c_i. Each polynomial interpolates
erf at Chebyshev nodes of its piece (widened a little, since the piece index is computed
in rounded arithmetic), computed with mpmath at 60 digits; the coefficients are then
rounded to double. The script prints the C++ tables and the worst error of a double
Horner evaluation against mpmath on a dense grid, in units of 2^-53 relative to |erf|.

Usage: python3 scripts/fit_gelu.py [degree]
"""
import sys

import mpmath as mp
import numpy as np

mp.mp.dps = 60
PIECES = 16
WIDTH = mp.mpf(6) / PIECES
MARGIN = mp.mpf(2) ** -30


def cheb_fit(f, lo, hi, degree):
    """Monomial coefficients (in u, increasing power) of the Chebyshev interpolant of f on [lo, hi]."""
    n = degree + 1
    nodes = [(lo + hi) / 2 + (hi - lo) / 2 * mp.cos(mp.pi * (2 * k + 1) / (2 * n)) for k in range(n)]
    values = [f(u) for u in nodes]
    # Solve the Vandermonde system in high precision: small degree, 60 digits is plenty.
    a = mp.matrix([[u ** j for j in range(n)] for u in nodes])
    coef = mp.lu_solve(a, mp.matrix(values))
    return [coef[j] for j in range(n)]


def piece_poly(i, degree):
    lo = i * WIDTH - MARGIN
    hi = (i + 1) * WIDTH + MARGIN
    if i == 0:
        lo = mp.mpf(0)
        def g(u):
            if u == 0:
                return 2 / mp.sqrt(mp.pi)
            x = mp.sqrt(u)
            return mp.erf(x) / x
        return mp.mpf(0), cheb_fit(g, lo * lo, hi * hi, degree)
    c = (i + mp.mpf(0.5)) * WIDTH
    return c, cheb_fit(lambda u: mp.erf(c + u), lo - c, hi - c, degree)


def horner(coef, u):
    acc = np.full_like(u, coef[-1])
    for cj in reversed(coef[:-1]):
        acc = acc * u + cj
    return acc


def main():
    degree = int(sys.argv[1]) if len(sys.argv) > 1 else 13
    centers, tables = [], []
    worst = 0.0
    for i in range(PIECES):
        c, coef = piece_poly(i, degree)
        dcoef = [float(cj) for cj in coef]
        centers.append(float(c))
        tables.append(dcoef)
        lo, hi = float(i * WIDTH), float((i + 1) * WIDTH)
        xs = np.linspace(lo, hi, 400)[1:]
        if i == 0:
            xs = np.concatenate([xs, np.geomspace(1e-300, 0.01, 200)])
            e = horner(dcoef, xs * xs) * xs
        else:
            e = horner(dcoef, xs - float(c))
        ref = np.array([float(mp.erf(mp.mpf(float(x)))) for x in xs])
        err = np.max(np.abs(e - ref) / (np.abs(ref) * 2.0 ** -53))
        worst = max(worst, err)
        print(f"// piece {i:2d} centre {float(c):.6f}: worst {err:.3f} units of 2^-53|erf|", file=sys.stderr)
    print(f"// worst over all pieces: {worst:.3f}", file=sys.stderr)
    print(f"constexpr int kErfDegree = {degree};")
    print("alignas(64) constexpr double kErfCentre[16] = {")
    print("    " + ", ".join(repr(c) for c in centers) + "};")
    print(f"// kErfCoef[j][i]: coefficient of u^j in piece i.")
    print(f"alignas(64) constexpr double kErfCoef[{degree + 1}][16] = {{")
    for j in range(degree + 1):
        print("    {" + ", ".join(float(t[j]).hex() for t in tables) + "},")
    print("};")


if __name__ == "__main__":
    main()
