"""The test agent a node runs (init.sh starts it): the one channel through
which the tests on the host drive the node, so that a node is booted once
and then serves every case.

It listens on a TCP port of the node and takes one JSON object a line:
  {"op": "run", "argv": [...], "cwd": DIR, "env": {...}, "timeout": S}
      runs a command to its end: {"rc": N, "out": TEXT, "err": TEXT}
  {"op": "spawn", ...the same...}   starts one in the background: {"id": N}
  {"op": "wait", "id": N, "timeout": S}  waits for it: as "run"
  {"op": "signal", "id": N, "signal": S} sends it a signal: {}
Output is carried as Latin-1 text, so that every byte comes back as it was.
A failure of the agent itself answers {"error": TEXT}.
"""
import argparse
import json
import os
import signal
import socket
import subprocess

procs = {}


def environment(extra):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/tmp", "LANG": "C.UTF-8"}
    env.update(extra or {})
    return env


def finish(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return {"rc": None, "out": out.decode("latin-1"), "err": err.decode("latin-1") + "\n[timed out]"}
    return {"rc": proc.returncode, "out": out.decode("latin-1"), "err": err.decode("latin-1")}


def start(req):
    return subprocess.Popen(req["argv"], cwd=req.get("cwd") or "/", env=environment(req.get("env")),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def handle(req):
    op = req["op"]
    if op == "run":
        return finish(start(req), req.get("timeout", 120))
    if op == "spawn":
        proc = start(req)
        procs[proc.pid] = proc
        return {"id": proc.pid}
    if op == "wait":
        return finish(procs.pop(req["id"]), req.get("timeout", 120))
    if op == "signal":
        procs[req["id"]].send_signal(getattr(signal, req["signal"]))
        return {}
    return {"error": "unknown op " + op}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=7000)
    port = parser.parse_args().port
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(4)
    print("agent: listening on", port, flush=True)
    while True:
        conn, _ = server.accept()
        with conn, conn.makefile("rwb") as stream:
            for line in stream:
                try:
                    reply = handle(json.loads(line))
                except Exception as e:  # the agent stays up for the next request
                    reply = {"error": repr(e)}
                if reply.get("quit"):
                    return
                stream.write(json.dumps(reply).encode() + b"\n")
                stream.flush()


if __name__ == "__main__":
    main()
