#!/usr/bin/env python3
"""The browser bridge of the running program under a flood from another local process.

One command, from the project's root, after a build of the program (any build type):

    cmake --build build --target zelvon zelvon_app
    python3 bench/bridge_flood_bench.py                  # build/, 10 seconds of flood
    python3 bench/bridge_flood_bench.py --build build-rel --seconds 20

It starts the program under the offscreen platform with fresh HOME and XDG folders and the bridge switched on,
waits for its bridge file, then for the given time:
- holders open connections to the bridge and send nothing, opening a new one whenever one is closed;
- garblers open connections and write lines that are not requests (and empty lines) as fast as they can, reading
  nothing;
- a client that knows the token (as the extension's program does) asks "status" every 100 ms on a connection of
  its own, as the extension's program would, and times each answer.
Every connection goes to 127.0.0.1 only, and all of it stops after the given time. Reported: how many of the
client's requests were answered and the median and largest time to the answer (and, apart, the time its connect
took: under a storm of connections the kernel's queue of connections not yet accepted fills, and a connect whose
first packet is dropped there waits for its resend, a second later), and the program's resident memory before,
at its peak (VmHWM) and after. Then the program is ended with SIGTERM, and the bench says whether the
bridge file went with it.
"""
import argparse
import json
import multiprocessing
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# How long each of the client's connects took.
connected = []
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def memory(pid):
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) // 1024
    return values


def holder(port, stop, held_count):
    held = []
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
            s.setblocking(False)
            held.append(s)
            with held_count.get_lock():
                held_count.value += 1
        except OSError:
            time.sleep(0.01)
        # Drop the ones the bridge closed.
        alive = []
        for s in held:
            try:
                if s.recv(1) == b"":
                    s.close()
                    continue
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            alive.append(s)
        held = alive[-64:]
        for s in alive[:-64]:
            s.close()
    for s in held:
        s.close()


def garbler(port, stop, garbage_count):
    junk = (b"not json\n" + b"\n" * 64) * 64
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            time.sleep(0.01)
            continue
        s.settimeout(0.2)
        try:
            while not stop.is_set():
                s.sendall(junk)
                with garbage_count.get_lock():
                    garbage_count.value += len(junk)
        except OSError:
            pass
        s.close()


def ask_status(port, token):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        connected.append(time.monotonic() - started)
        request = {"token": token, "caller": "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "type": "status"}
        s.sendall((json.dumps(request) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            part = s.recv(4096)
            if not part:
                return None
            answer += part
    return time.monotonic() - started, json.loads(answer)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--holders", type=int, default=4)
    parser.add_argument("--garblers", type=int, default=16)
    args = parser.parse_args()

    program = os.path.join(ROOT, args.build, "bin", "zelvon")
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ)
        for name, sub in (("HOME", ""), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                          ("XDG_RUNTIME_DIR", "runtime"), ("LOCALAPPDATA", "local")):
            path = os.path.join(home, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[name] = path
        env["QT_QPA_PLATFORM"] = "offscreen"
        settings = os.path.join(env["XDG_CONFIG_HOME"], "com.zelvon", "Zelvon")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "settings.ini"), "w") as ini:
            ini.write("[General]\nbrowser_bridge=true\n")
        bridge_file = os.path.join(env["LOCALAPPDATA"], "com.zelvon", "zelvon", "browser-bridge.json")

        process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(bridge_file) and time.monotonic() < deadline:
                time.sleep(0.05)
            with open(bridge_file) as f:
                bridge = json.load(f)
            port, token = bridge["port"], bridge["token"]
            time.sleep(1)
            before = memory(process.pid)

            # The flood comes from processes of its own, as another local user's would.
            stop = multiprocessing.Event()
            held_count = multiprocessing.Value("q", 0)
            garbage_count = multiprocessing.Value("q", 0)
            workers = [multiprocessing.Process(target=holder, args=(port, stop, held_count))
                       for _ in range(args.holders)]
            workers += [multiprocessing.Process(target=garbler, args=(port, stop, garbage_count))
                        for _ in range(args.garblers)]
            for w in workers:
                w.start()
            times, failed = [], 0
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                try:
                    answered = ask_status(port, token)
                except OSError:
                    answered = None
                if answered is None:
                    failed += 1
                else:
                    times.append(answered[0])
                time.sleep(0.1)
            during = memory(process.pid)
            stop.set()
            for w in workers:
                w.join()
            time.sleep(1)
            after = memory(process.pid)

            asked = len(times) + failed
            print(f"flood: {held_count.value} silent connections opened, "
                  f"{garbage_count.value / 1e6:.1f} MB of garbage handed to the kernel")
            print(f"status: {len(times)} of {asked} answered", end="")
            if times:
                print(f", median {statistics.median(times) * 1000:.1f} ms, largest {max(times) * 1000:.1f} ms")
            else:
                print()
            print(f"connect: median {statistics.median(connected) * 1000:.1f} ms, largest {max(connected) * 1000:.1f} ms")
            print(f"memory: {before['VmRSS']} MB before, {during['VmRSS']} MB during, peak {after['VmHWM']} MB, "
                  f"{after['VmRSS']} MB after")
        finally:
            process.send_signal(signal.SIGTERM)
            try:
                code = process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                code = process.wait()
        print(f"SIGTERM: exit code {code}, bridge file {'left behind' if os.path.exists(bridge_file) else 'gone'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
