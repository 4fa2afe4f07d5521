#!/usr/bin/env python3
"""Start-up of the program against a Qt Widgets hello world built with the same flags.

One command, from the project's root, after a Release build of the three targets:

    cmake --build build-rel --target zelvon zelvon_app zelvon_startup_hello
    python3 bench/startup_bench.py                      # build-rel, 10 rounds
    python3 bench/startup_bench.py --build build --rounds 20
    python3 bench/startup_bench.py --program old=/tmp/old/zelvon   # another build of the program beside it

It runs inside a private D-Bus session with an unlocked keyring (scripts/with-secret-service.sh; without a Secret
Service the program's boot waits for the keyring) and on a virtual X display of its own (Xvfb, the xcb platform,
as on a desktop). Each round starts the hello world (bench/startup_hello.cpp) and each program once, in a
rotating order, every start with fresh HOME and XDG folders and its own entries in the secret store, so that no
earlier state or single-instance lock is met. The program runs with ZELVON_STARTUP_MARKS=quit
(src/runner/startup_marks.h): it writes a line when its window is first painted and one when the sign-in page is,
then ends.

Times are taken from the moment the process is started until its line arrives, so they include loading and
linking the libraries. Reported: the median of each, the median time from the first paint to the sign-in page drawn
within each start (making, styling, showing and painting the page), and the program's times over the hello world's
first paint (goal: at most 1.2 to the first paint, at most 1.6 to the sign-in page drawn). A first round warms the
caches and is not counted.
"""
import argparse
import os
import selectors
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSIDE = "ZELVON_STARTUP_BENCH_INSIDE"
MARK = "zelvon-startup: "
TIMEOUT = 60.0


def start_display():
    """Starts Xvfb on a free display number; answers (process, ':N')."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        xvfb.kill()
        sys.exit("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def run_once(program, display):
    """Starts one program in fresh folders; answers {mark: seconds since the start}."""
    folder = tempfile.mkdtemp(prefix="zelvon-startup-")
    try:
        env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(folder, sub)
            os.makedirs(path, mode=0o700)
            env[name] = path
        env.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb", "ZELVON_STARTUP_MARKS": "quit",
                    "ZELVON_SECRET_SERVICE": "ZelvonStartupBench-" + uuid.uuid4().hex})
        for name in ("QT_LOGGING_RULES", "QT_SCALE_FACTOR", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        marks = {}
        began = time.perf_counter()
        process = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        try:
            # Lines are read as they come, up to the time limit, until the program ends.
            pending = b""
            with selectors.DefaultSelector() as selector:
                selector.register(process.stderr, selectors.EVENT_READ)
                while True:
                    left = TIMEOUT - (time.perf_counter() - began)
                    if left <= 0 or not selector.select(timeout=left):
                        break
                    chunk = os.read(process.stderr.fileno(), 65536)
                    if not chunk:
                        break
                    now = time.perf_counter() - began
                    pending += chunk
                    *lines, pending = pending.split(b"\n")
                    for line in lines:
                        text = line.decode(errors="replace")
                        if text.startswith(MARK):
                            marks[text[len(MARK):].split()[0]] = now
            process.wait(timeout=max(1.0, TIMEOUT - (time.perf_counter() - began)))
        except subprocess.TimeoutExpired:
            pass
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stderr.close()
        return marks
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build-rel", help="build folder (default: build-rel)")
    parser.add_argument("--rounds", type=int, default=10, help="counted rounds (default: 10)")
    parser.add_argument("--program", action="append", default=[], metavar="NAME=PATH",
                        help="another build of the program to start in each round as well")
    args = parser.parse_args()

    if os.environ.get(INSIDE) != "1":
        os.environ[INSIDE] = "1"
        os.execvp("bash", ["bash", os.path.join(ROOT, "scripts", "with-secret-service.sh"), sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:])

    build = os.path.join(ROOT, args.build) if not os.path.isabs(args.build) else args.build
    programs = [("hello", os.path.join(build, "bench", "zelvon_startup_hello")),
                ("zelvon", os.path.join(build, "bin", "zelvon"))]
    for extra in args.program:
        name, _, path = extra.partition("=")
        programs.append((name, os.path.abspath(path)))
    for name, path in programs:
        if not os.access(path, os.X_OK):
            sys.exit(f"{name}: {path} is missing (build it first)")

    xvfb, display = start_display()
    times = {name: {} for name, _ in programs}
    try:
        for round_number in range(args.rounds + 1):
            shift = round_number % len(programs)
            for name, path in programs[shift:] + programs[:shift]:
                marks = run_once(path, display)
                wanted = ("first-paint",) if name == "hello" else ("first-paint", "sign-in-page")
                missing = [mark for mark in wanted if mark not in marks]
                if missing:
                    sys.exit(f"{name}: no {', '.join(missing)} mark within {TIMEOUT:.0f} s")
                if round_number == 0:
                    continue
                for mark, seconds in marks.items():
                    times[name].setdefault(mark, []).append(seconds * 1000)
    finally:
        xvfb.terminate()
        xvfb.wait()

    hello = statistics.median(times["hello"]["first-paint"])
    print(f"start-up on Xvfb, {args.rounds} rounds, medians (ms, from the process start):")
    print(f"  {'hello':<12} first paint {hello:7.1f}")
    for name, _ in programs[1:]:
        paint = statistics.median(times[name]["first-paint"])
        sign_in = statistics.median(times[name]["sign-in-page"])
        # The page's own step, taken within each start: loading the libraries does not weigh on it.
        page = statistics.median(
            after - before for before, after in zip(times[name]["first-paint"], times[name]["sign-in-page"]))
        print(f"  {name:<12} first paint {paint:7.1f}   sign-in page drawn {sign_in:7.1f} ({page:5.1f} after the first "
              f"paint)   ratio to hello: first paint {paint / hello:.2f}x, sign-in page {sign_in / hello:.2f}x")


if __name__ == "__main__":
    main()
