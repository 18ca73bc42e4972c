#!/usr/bin/env python3
"""Single-precision model of the spectral noise subtractor.

Usage: noise_subtractor_model.py RATE IN OUT  (raw 16-bit little-endian mono)
Reads the input frames, writes what the subtractor should output.
"""
import sys

import numpy as np

f32 = np.float32


def frame_length(rate):
    if rate <= 8000:
        return 128
    if rate <= 16000:
        return 256
    if rate <= 32000:
        return 512
    return 1024


def to_sample(v):
    s = v * f32(32768)
    s = np.where(s < 0, s - f32(0.5), s + f32(0.5))
    return np.clip(np.trunc(s), -32768, 32767).astype(np.int16)


def main():
    rate = int(sys.argv[1])
    x = np.fromfile(sys.argv[2], dtype="<i2")
    n = frame_length(rate)
    i = np.arange(2 * n)
    window = (0.54 - 0.46 * np.cos(2 * np.pi * i / (2 * n))).astype(f32)
    counter = 0
    prev = np.zeros(n, f32)
    overlap = np.zeros(n, f32)
    speech = np.zeros(n + 1, f32)
    noise = np.zeros(n + 1, f32)
    out = []
    for f in range(len(x) // n):
        frame = x[f * n:(f + 1) * n]
        if not frame.any():
            if counter > 0:
                counter = 0
                overlap[:] = 0
                speech[:] = 0
            out.append(np.zeros(n, np.int16))
            continue
        cur = frame.astype(f32) * f32(1 / 32768)
        if counter == 0:
            prev = cur
            counter = 1
            out.append(np.zeros(n, np.int16))
            continue
        v = np.concatenate([prev, cur]) * window
        spec = np.fft.rfft(v.astype(np.float64)).astype(np.complex64)
        m = np.hypot(spec.real, spec.imag).astype(f32)
        ph = np.arctan2(spec.imag, spec.real).astype(f32)
        if counter == 1:
            noise = m.copy()
            m = np.zeros(n + 1, f32)
            counter = 2
        else:
            l = (noise * m / np.maximum(noise + speech, f32(1e-6))).astype(f32)
            p = f32(2) * np.sum(m * m, dtype=f32) - m[0] * m[0] - m[n] * m[n]
            before = (m * m).astype(f32)
            m = np.maximum(f32(0.03) * noise, m - f32(1.0) * l).astype(f32)
            noise = (f32(0.07999998) * l + f32(0.92) * noise).astype(f32)
            q = f32(2) * np.sum(noise * noise, dtype=f32) - noise[0] * noise[0] - noise[n] * noise[n]
            ratio = f32(25)
            if q > 0:
                r = f32(p / q - f32(1))
                ratio = f32(10) * np.log10(r) if r > f32(0.001) else f32(-30)
            alpha = f32(5) - f32(ratio) * f32(4) / f32(20)
            n2 = (noise * noise).astype(f32)
            speech = np.sqrt(np.maximum(f32(0.03) * n2, before - alpha * n2)).astype(f32)
        spec = (m * np.cos(ph) + 1j * (m * np.sin(ph))).astype(np.complex64)
        y = np.fft.irfft(spec.astype(np.complex128), 2 * n).astype(f32)
        out.append(to_sample(y[:n] / f32(1.08) + overlap))
        overlap = (y[n:] / f32(1.08)).astype(f32)
        prev = cur
    np.concatenate(out).astype("<i2").tofile(sys.argv[3])


if __name__ == "__main__":
    main()
