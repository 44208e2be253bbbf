"""What the Python binding adds to a decode step.

One cache of 8 KV heads holding --tokens tokens (default 32768), 32 query
heads. The same step is timed alternately through KVCache.attend (Python
wall clock around the call: argument checks, the output array, the GIL and
the cache's lock included) and as the bare C call (timed in C, inside the
same process, on the same cache), --runs times each; the medians and their
ratio are printed. Pairs: Turbo4 keys + TBQ3 values where this build's
attention op takes them, and F16 + F16.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/attend_overhead.py
"""
import argparse
import os
import statistics
import time

import numpy as np

import orvik


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tokens", type=int, default=32768)
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--threads", type=int, default=0, help="0: one per online processor")
    a = ap.parse_args()

    kv, heads = 8, 32
    rng = np.random.default_rng(0)
    k = rng.standard_normal((a.tokens, kv, 128), dtype=np.float32)
    v = rng.standard_normal((a.tokens, kv, 128), dtype=np.float32)
    q = rng.standard_normal((heads, 128), dtype=np.float32)
    print(f"[attend_overhead] {a.tokens} tokens, {heads} query heads over {kv} KV heads, "
          f"{a.threads or os.cpu_count()} threads, medians of {a.runs} alternating runs")
    print(f"{'keys':<8} {'values':<8} {'C call us':>10} {'Python us':>10} {'overhead':>9}")
    for kf, vf in (("turbo4", "tbq3"), ("f16", "f16")):
        if not orvik.attend_supported(kf, vf):
            print(f"{kf:<8} {vf:<8} (this build's attention op does not take this pair)")
            continue
        cache = orvik.KVCache(kv, key_format=kf, value_format=vf, capacity=a.tokens, n_threads=a.threads)
        cache.append(k, v)
        for _ in range(10):
            cache.attend(q)
        t_py, t_c = [], []
        for _ in range(a.runs):
            t0 = time.perf_counter()
            cache.attend(q)
            t_py.append(time.perf_counter() - t0)
            t_c.extend(cache._time_attend_c(q, 1))
        c_med, py_med = statistics.median(t_c), statistics.median(t_py)
        print(f"{kf:<8} {vf:<8} {c_med * 1e6:10.1f} {py_med * 1e6:10.1f} {100 * (py_med / c_med - 1):8.2f}%")


if __name__ == "__main__":
    main()
