"""Starts a server that speaks Watchman's protocol for a client test.

Two kinds, one interface: Watchman itself (the peer whose behaviour the
tests are first proven against) and ostrevel's endpoint. Each runs in a
fresh directory of its own (Watchman's socket and state files, or
ostrevel's port namespace), is found by its socket, and is stopped by
stop(), also when a test fails.

    server = start_server("watchman" or "ostrevel", build_dir)
    server.sockname   # the socket's path, what WATCHMAN_SOCK names
    server.env        # an environment whose clients find this server
    server.stop()

A missing server program raises Unavailable, which the tests turn into
CTest's skip (exit 77).
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SKIP = 77


class Unavailable(Exception):
    """The program a test needs is not installed or not built."""


def _wait_for(condition, seconds, what, process=None, log=None):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return
        if process is not None and process.poll() is not None:
            break
        time.sleep(0.05)
    detail = ""
    if log is not None and os.path.exists(log):
        with open(log, errors="replace") as f:
            detail = "\n" + "".join(f.readlines()[-20:])
    raise RuntimeError("%s%s" % (what, detail))


def _connects(path):
    if not path or not os.path.exists(path):
        return False
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
        return True
    except OSError:
        return False
    finally:
        sock.close()


def find_endpoint_tool(build_dir):
    """ostrevel's Watchman command line in the build tree, or None."""
    for relative in ("watchman/ostrevel-watchman", "server/ostrevel-watchman",
                     "client/ostrevel-watchman", "ostrevel-watchman"):
        path = os.path.join(build_dir, relative)
        if os.access(path, os.X_OK):
            return os.path.abspath(path)
    return None


class Server:
    def __init__(self, kind, base, process, sockname, env, binary, log):
        self.kind = kind
        self.base = base
        self.process = process
        self.sockname = sockname
        self.env = env
        # The program a client runs as `watchman` (the command line).
        self.binary = binary
        self.log = log

    def alive(self):
        return self.process.poll() is None

    def memory_kib(self):
        """The resident memory of the server process, in KiB."""
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def death(self):
        """None while the server runs (or was stopped by stop()); else how
        it ended by itself: its exit status and the end of its log."""
        if self.process is None or self.process.poll() is None:
            return None
        tail = ""
        if os.path.exists(self.log):
            with open(self.log, errors="replace") as f:
                tail = "".join(f.readlines()[-20:])
        return "the %s server ended by itself with status %d\n%s" % (
            self.kind, self.process.returncode, tail)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        shutil.rmtree(self.base, ignore_errors=True)


def _start_watchman(base, env, config):
    binary = shutil.which("watchman", path=env.get("PATH"))
    if binary is None or binary.startswith(base):
        raise Unavailable("watchman is not installed (Debian: watchman)")
    sockname = os.path.join(base, "sock")
    log = os.path.join(base, "log")
    if config is None:
        config = os.path.join(base, "config.json")
        with open(config, "w") as f:
            json.dump({}, f)
    env["WATCHMAN_CONFIG_FILE"] = config
    args = [binary, "--foreground", "--log-level=1",
            "--sockname=" + sockname, "--logfile=" + log,
            "--statefile=" + os.path.join(base, "state"),
            "--pidfile=" + os.path.join(base, "pid")]
    process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    server = Server("watchman", base, process, sockname, env, binary, log)
    try:
        _wait_for(lambda: _connects(sockname), 20,
                  "watchman did not come up", process, log)
    except BaseException:
        server.stop()
        raise
    return server


def _start_ostrevel(base, env, build_dir):
    binary = os.path.join(build_dir, "server", "ostrevel")
    tool = find_endpoint_tool(build_dir)
    if not os.access(binary, os.X_OK):
        raise Unavailable("no %s: build first" % binary)
    if tool is None:
        raise Unavailable("no ostrevel-watchman in %s" % build_dir)
    runtime = os.path.join(base, "runtime")
    os.mkdir(runtime, 0o700)
    env["OSTREVEL_RUNTIME_DIR"] = runtime
    log = os.path.join(base, "log")
    with open(log, "w") as out:
        process = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=out)
    server = Server("ostrevel", base, process, None, env, tool, log)

    def found():
        result = subprocess.run([tool, "--no-pretty", "get-sockname"],
                                env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        if result.returncode != 0:
            return False
        try:
            server.sockname = json.loads(result.stdout)["sockname"]
        except (ValueError, KeyError):
            return False
        return _connects(server.sockname)

    try:
        _wait_for(found, 20, "ostrevel's endpoint did not come up", process,
                  log)
    except BaseException:
        server.stop()
        raise
    return server


def start_server(kind, build_dir=None, config=None):
    """`config` names a global configuration file of Watchman's (JSON);
    ostrevel's endpoint reads none."""
    base = tempfile.mkdtemp(prefix="watchman-%s." % kind)
    os.chmod(base, 0o700)
    env = dict(os.environ)
    env.pop("WATCHMAN_SOCK", None)
    try:
        if kind == "watchman":
            server = _start_watchman(base, env, config)
        elif kind == "ostrevel":
            server = _start_ostrevel(base, env, build_dir or "build")
        else:
            raise ValueError("no server kind %r" % kind)
    except BaseException:
        shutil.rmtree(base, ignore_errors=True)
        raise
    # Clients find the server by the variable; a client that runs
    # `watchman get-sockname` finds the same socket through the command
    # line program first on PATH.
    server.env["WATCHMAN_SOCK"] = server.sockname
    bin_dir = os.path.join(base, "bin")
    os.mkdir(bin_dir)
    command_line = os.path.join(bin_dir, "watchman")
    if kind == "watchman":
        # Watchman's own command line knows its socket by an option (else it
        # asks, or starts, the user's default server).
        with open(command_line, "w") as f:
            f.write("#!/bin/sh\nexec '%s' --no-spawn --sockname='%s' \"$@\"\n"
                    % (server.binary, server.sockname))
        os.chmod(command_line, 0o755)
    else:
        os.symlink(server.binary, command_line)
    server.env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    return server
