"""Memory figures shared by the SDK's hostile-input and memory tests."""
import textwrap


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


with open("/proc/self/maps") as _maps:
    # AddressSanitizer reserves terabytes of shadow: no address-space limit can be set under it.
    UNDER_ASAN = "libasan" in _maps.read()


def memory_error_in_child(setup, call, margin):
    """Run `setup` in a fresh interpreter, limit its address space to what it holds then plus
    `margin` bytes, evaluate the expression `call` and return the text of the MemoryError it
    raised ("" when none). Import numpy in `setup`: its BLAS reserves buffers at import."""
    from childproc import run_child
    code = textwrap.dedent(setup) + textwrap.dedent(f"""
        import resource
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + {int(margin)}, resource.RLIM_INFINITY))
        try:
            {call}
        except MemoryError as e:
            print(e)
        """)
    return run_child(code, timeout=60).stdout.strip()
