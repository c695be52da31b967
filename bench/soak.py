#!/usr/bin/env python3
"""Soak run of the proxy with its bundled peers (not part of the test suite).

Starts the engine stand-in, the proxy (a copy in a temporary folder, so its
capture files stay there), a front-end monitor and the back-end simulator at
a realistic rate for a set duration, samples the proxy's resident memory and
open descriptors while traffic flows, then checks the books:

  messages in  = messages out   relayed back-end messages sent by the simulator
                                = relayed messages the front end received
  packets in   = measurements   analysis packets the engine received
                                = measurements the simulator completed
  packets in   = answers out    engine answers sent = answers the front end received

and prints memory and descriptors over time. Exit status 1 if the books do
not balance or the proxy died.

Usage: bench/soak.py [--build DIR] [--duration S] [--rate R] [--devices N]
                     [--save-raw yes|no] [--sample S] [--csv FILE]
The build directory must hold webproxy and the tools (scripts/setup.sh builds them).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_ports(count):
    """Distinct ports free for both TCP and UDP at the time of the call."""
    held, ports = [], []
    while len(ports) < count:
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind(("127.0.0.1", 0))
        port = tcp.getsockname()[1]
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind(("127.0.0.1", port))
        except OSError:
            tcp.close()
            continue
        held += [tcp, udp]
        ports.append(port)
    for s in held:
        s.close()
    return ports


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--duration", type=float, default=600, help="seconds of traffic (default 600)")
    parser.add_argument("--rate", type=float, default=50, help="measurements per second (default 50)")
    parser.add_argument("--devices", type=int, default=6)
    parser.add_argument("--save-raw", default="no", choices=["yes", "no"])
    parser.add_argument("--sample", type=float, default=5, help="seconds between samples (default 5)")
    parser.add_argument("--csv", help="write the samples to this CSV file too")
    args = parser.parse_args()

    tools = os.path.join(args.build, "tools")
    binary = os.path.join(args.build, "app", "webproxy")
    for path in (binary, os.path.join(tools, "backend_simulator")):
        if not os.access(path, os.X_OK):
            sys.exit("soak: %s is missing: build first (scripts/setup.sh)" % path)

    work = tempfile.mkdtemp(prefix="webproxy-soak-")
    bk, frnt, out_port, in_port = free_ports(4)
    os.makedirs(os.path.join(work, "bin"))
    proxy_binary = shutil.copy(binary, os.path.join(work, "bin", "webproxy"))
    config = os.path.join(work, "configuration.json")
    logs = {name: open(os.path.join(work, name + ".log"), "w") for name in ("engine", "proxy", "monitor", "simulator")}
    procs = {}

    def start(name, argv):
        procs[name] = subprocess.Popen(argv, stdout=logs[name], stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        return procs[name]

    print("soak: %g s at %g measurements/s, %d devices, save-raw %s; work folder %s"
          % (args.duration, args.rate, args.devices, args.save_raw, work), flush=True)
    try:
        start("engine", [os.path.join(tools, "engine_standin"), "--port", str(out_port), "--answer-port", str(in_port),
                         "--summary-json", os.path.join(work, "engine.json"), "--quiet"])
        simulator = start("simulator", [
            os.path.join(tools, "backend_simulator"), "--port", str(bk), "--rate", str(args.rate),
            "--duration", str(args.duration), "--devices", str(args.devices), "--features", "aoa,cl_aoa,hadm",
            "--write-config", config, "--save-raw", args.save_raw,
            "--summary-json", os.path.join(work, "simulator.json")])
        while not os.path.exists(config):
            time.sleep(0.05)
        proxy = start("proxy", [proxy_binary, "--webproxy_port_bk", str(bk), "--webproxy_port_frnt", str(frnt),
                                "--raw_calc_port_out", str(out_port), "--raw_calc_port_in", str(in_port),
                                "--configuration_file", config, "--lock_dir", os.path.join(work, "lock")])
        monitor = start("monitor", [os.path.join(tools, "frontend_monitor"), "--port", str(frnt), "--until-done",
                                    "--grace", "10", "--quiet", "--summary-json", os.path.join(work, "monitor.json")])

        samples = []
        started = time.monotonic()
        print("%8s %10s %6s" % ("time_s", "rss_kib", "fds"), flush=True)
        while simulator.poll() is None or monitor.poll() is None:
            if proxy.poll() is not None:
                break
            sample = (time.monotonic() - started, resident_kib(proxy.pid), open_descriptors(proxy.pid))
            samples.append(sample)
            print("%8.1f %10d %6d" % sample, flush=True)
            deadline = time.monotonic() + args.sample
            while time.monotonic() < deadline and (simulator.poll() is None or monitor.poll() is None):
                time.sleep(0.1)
        proxy_alive = proxy.poll() is None
        if proxy_alive:
            samples.append((time.monotonic() - started, resident_kib(proxy.pid), open_descriptors(proxy.pid)))
        procs["engine"].send_signal(signal.SIGINT)
        procs["engine"].wait(timeout=10)
    finally:
        for p in procs.values():
            if p.poll() is None:
                p.kill()
                p.wait()
        for f in logs.values():
            f.close()

    if args.csv:
        with open(args.csv, "w") as f:
            f.write("time_s,rss_kib,fds\n")
            f.writelines("%.1f,%d,%d\n" % s for s in samples)

    sim = read_json(os.path.join(work, "simulator.json")) or {}
    mon = read_json(os.path.join(work, "monitor.json")) or {}
    eng = read_json(os.path.join(work, "engine.json")) or {}
    measurements = sum(sim.get(k, 0) for k in ("aoa_measurements", "cl_aoa_measurements", "hadm_procedures"))
    checks = [
        ("proxy still running at the end", proxy_alive, True),
        ("messages in = messages out (relayed)", sim.get("non_raw"), mon.get("relayed")),
        ("packets in = measurements sent", eng.get("packets"), measurements),
        ("answers sent by the engine = answers received", eng.get("answers"), mon.get("answers_total")),
    ]
    print("\nsoak report (%s)" % work)
    print("  simulator: %s messages, %s bytes, %s acks, %s AoA, %s CL AoA, %s HADM, %s relayed"
          % (sim.get("messages"), sim.get("bytes"), sim.get("acks"), sim.get("aoa_measurements"),
             sim.get("cl_aoa_measurements"), sim.get("hadm_procedures"), sim.get("non_raw")))
    print("  engine:    %s packets %s, %s answers" % (eng.get("packets"), eng.get("by_feature"), eng.get("answers")))
    print("  monitor:   %s messages, %s relayed, %s answers, ended: %s"
          % (mon.get("messages"), mon.get("relayed"), mon.get("answers_total"), mon.get("ended")))
    if samples:
        rss = [s[1] for s in samples]
        fds = [s[2] for s in samples]
        warm = samples[min(len(samples) - 1, max(1, len(samples) // 10))]
        print("  RSS KiB:   first %d, after warm-up %d, max %d, last %d" % (rss[0], warm[1], max(rss), rss[-1]))
        print("  open fds:  first %d, max %d, last %d" % (fds[0], max(fds), fds[-1]))
    balanced = True
    for name, got, want in checks:
        ok = got == want and got is not None
        balanced &= ok
        print("  %-48s %s (%s vs %s)" % (name, "ok" if ok else "MISMATCH", got, want))
    return 0 if balanced else 1


if __name__ == "__main__":
    sys.exit(main())
