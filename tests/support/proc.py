"""What /proc says about a process, and waiting for a condition."""
import os
import time

with open("/proc/sys/kernel/pid_max") as f:
    PID_MAX = int(f.read())


def _stat_fields(pid):
    """The fields of /proc/PID/stat after the command name: state, parent, ..."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def process_state(pid):
    """The state letter of a process ('R', 'S', 'Z', ...) or None once it is gone."""
    try:
        return _stat_fields(pid)[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    """Running, not a zombie (a zombie still answers kill -0)."""
    state = process_state(pid)
    return state is not None and state not in ("Z", "X")


def parent_of(pid):
    return int(_stat_fields(pid)[1])


def start_order_key(pid):
    """Sorts processes by when they started (pids wrap around)."""
    return int(_stat_fields(pid)[19]), pid


def pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def children(pid):
    """Process ids whose parent is pid."""
    found = []
    for child in pids():
        try:
            if parent_of(child) == pid:
                found.append(child)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")[:-1]


def cmdline_or_none(pid):
    try:
        return cmdline(pid)
    except OSError:
        return None


def cwd_of(pid):
    return os.readlink("/proc/%d/cwd" % pid)


def environ_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return sorted(f.read().split(b"\0")[:-1])


def descriptors(pid):
    """{fd: what it points at} of a process."""
    table = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            table[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return table


def descriptor_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def status_kb(pid, name):
    """A figure of /proc/PID/status in kB (VmRSS, RssAnon, ...), 0 when it has none."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def processes_in(folder):
    """Running processes whose current folder is folder or below it."""
    found = []
    for pid in pids():
        try:
            cwd = cwd_of(pid)
        except OSError:
            continue
        if (cwd == folder or cwd.startswith(folder + "/")) and alive(pid):
            found.append(pid)
    return found


def processes_with_env(variable):
    """Running processes whose environment holds variable ("NAME=value")."""
    mark = variable.encode() + b"\0"
    found = []
    for pid in pids():
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                if mark in f.read() and alive(pid):
                    found.append(pid)
        except OSError:
            pass
    return found


def read_available(pipe):
    """What a process has written to a pipe so far, without waiting for more."""
    os.set_blocking(pipe.fileno(), False)
    chunks = []
    while True:
        try:
            chunk = os.read(pipe.fileno(), 65536)
        except BlockingIOError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def wait_until(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def socket_paths(pid):
    """The names of the Unix sockets a process holds, as any local user sees
    them in /proc/net/unix."""
    inodes = {target[8:-1] for target in descriptors(pid).values() if target.startswith("socket:[")}
    paths = []
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split()
            if len(fields) >= 8 and fields[6] in inodes:
                paths.append(fields[7])
    return paths
