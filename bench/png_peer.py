"""zlib level 6 on the scanlines in the file named by argv[1]: prints the
median of 50 timings of zlib.compress in seconds and the compressed size."""
import statistics
import sys
import time
import zlib

data = open(sys.argv[1], 'rb').read()
times = []
for _ in range(50):
    t0 = time.perf_counter()
    out = zlib.compress(data, 6)
    times.append(time.perf_counter() - t0)
print(statistics.median(times), len(out))
