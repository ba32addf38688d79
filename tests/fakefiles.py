"""What the tests put where the simulator reads the small files of /proc, /sys and the cgroup
hierarchies: something other than the regular file the kernel writes there."""
import os


def filled_fifo(text):
    """A FIFO holding `text`, its writer gone, its read end held open: reading it does not
    block, and gives `text`, as a regular file would. Made at a path by the function returned,
    which returns the file descriptor to hold open while the child reads it."""
    def make(path):
        os.mkfifo(path)
        held = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        writer = os.open(path, os.O_WRONLY)
        os.write(writer, text.encode())
        os.close(writer)
        return held
    return make


def place(path, what, held):
    """Puts `what` at `path`: that text, or what the function `what` makes there; a file
    descriptor it returns is added to `held`, to be closed once the child has run."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if callable(what):
        fd = what(path)
        if isinstance(fd, int):
            held.append(fd)
    else:
        path.write_text(what)


def link_to(target):
    """A symbolic link to `target` (a device, say), made at a path by the function returned."""
    return lambda path: path.symlink_to(target)
