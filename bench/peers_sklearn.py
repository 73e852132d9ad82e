"""Leave-one-out log-likelihoods with scikit-learn's KernelDensity, timed in
this process for bench/peers.R.

Arguments: LIMIT then groups of five, D N BW DATA OUT, in ascending N within
each D. DATA holds the N x D ranks as raw doubles, column by column; OUT
receives the N log-likelihoods the same way. One line per group on stdout:
"D N SECONDS RUNS" for a timed size, "D N NA ESTIMATE" for one skipped because
the last time, scaled by (N / last N)^2, exceeds LIMIT seconds.
"""
import math
import statistics
import sys
import time

import numpy as np
from sklearn.neighbors import KernelDensity


def loo_loglik(ranks, bw):
    n, d = ranks.shape
    with_self = KernelDensity(kernel="gaussian", bandwidth=bw).fit(ranks).score_samples(ranks)
    # score_samples includes the observation itself, (2 pi bw^2)^(-d/2) / n
    # of the density; take it out and renormalise by n - 1.
    log_self = -0.5 * d * math.log(2.0 * math.pi * bw * bw)
    total = math.log(n) + with_self
    return total + np.log1p(-np.exp(log_self - total)) - math.log(n - 1)


def runs_for(first):
    return 5 if first < 2 else 3 if first < 15 else 1


def measure(ranks, bw):
    start = time.perf_counter()
    value = loo_loglik(ranks, bw)
    times = [time.perf_counter() - start]
    for _ in range(runs_for(times[0]) - 1):
        start = time.perf_counter()
        loo_loglik(ranks, bw)
        times.append(time.perf_counter() - start)
    return statistics.median(times), len(times), value


def main(argv):
    limit = float(argv[0])
    groups = [argv[i:i + 5] for i in range(1, len(argv), 5)]
    last = {}
    for d, n, bw, data, out in groups:
        d, n, bw = int(d), int(n), float(bw)
        if d in last:
            last_n, last_time = last[d]
            if last_time is None:
                continue
            estimate = last_time * (n / last_n) ** 2
            if estimate > limit:
                print(d, n, "NA", f"{estimate:.1f}", flush=True)
                last[d] = (n, None)
                continue
        ranks = np.fromfile(data, dtype=np.float64).reshape((d, n)).T.copy()
        seconds, runs, value = measure(ranks, bw)
        np.asarray(value, dtype=np.float64).tofile(out)
        print(d, n, f"{seconds:.6f}", runs, flush=True)
        last[d] = (n, seconds if seconds <= limit else None)


if __name__ == "__main__":
    main(sys.argv[1:])
