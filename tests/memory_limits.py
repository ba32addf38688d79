"""Memory figures shared by the SDK's hostile-input and memory tests."""


def mem_available():
    """Bytes of memory available now, as the kernel reports it."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 1 << 62


# The smallest register whose state (16 bytes an amplitude) needs twice the memory available
# now (a margin for what other processes free meanwhile): running it must raise MemoryError.
TOO_BIG = next(n for n in range(64) if 16 << n > 2 * mem_available())
