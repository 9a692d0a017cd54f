"""Runs the compare benchmark in all its settings and prints one table.

    bench.py [--quick] [--build DIR] [--win-build DIR] [--no-wine] [--no-load] [--no-pipewire] [--no-pulse]

Settings, each on private servers started for it:
  - PulseAudio (scripts/with-servers): post-to-onset by the floor, our player,
    the Win32 player under Wine and paplay-per-press; then the whole padorello
    (start, key to onset, idle cost, memory, Esc);
  - the same PulseAudio with every core busy (stress-ng, or a busy loop per
    core): the floor, our player and paplay-per-press;
  - PipeWire with pipewire-pulse (tests/support/with-pipewire), when installed,
    recorded natively on the graph's clock and checked against a stream whose
    answer is known; once with the graph idle, once with another client
    playing at 1024 frames; with rows of starts after a pause of 8 s; then
    what six players at rest cost there, the graph free to stop.
--quick runs a handful of starts per row: it shows that everything runs, and
its figures mean nothing.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from support import servers
from support.names import ROOT
from support.programs import Wine


def parse(output):
    rows, values, notes = {}, {}, []
    for line in output.splitlines():
        parts = line.split("\t")
        if parts[0] == "ROW" and len(parts) == 9:
            rows[parts[1]] = dict(n=int(parts[2]), missed=int(parts[3]),
                                  **{k: float(v) for k, v in zip(
                                      ("min", "median", "p95", "p99", "max"), parts[4:])})
        elif parts[0] == "VALUE" and len(parts) == 4:
            values[parts[1]] = float(parts[2])
        elif parts[0] == "NOTE":
            notes.append(parts[1])
    return rows, values, notes


# ---- one setting, run inside its servers ----------------------------------------

def compare(args, *extra, env=None):
    command = [os.path.join(args.build, "bench", "compare", "compare")] + [str(e) for e in extra]
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, text=True)
    sys.stdout.write(done.stdout)
    sys.stdout.flush()
    if done.returncode != 0:
        print("NOTE\t%s failed with status %d" % (" ".join(extra[:1]), done.returncode))


def wine_ready(args):
    player = os.path.join(args.win_build, "zqpadorello.exe")
    poster = os.path.join(args.build, "bench", "compare", "poster.exe")
    if args.no_wine:
        return None, "left out (--no-wine)"
    if not shutil.which("wine"):
        return None, "wine is not installed"
    for path in (player, poster):
        if not os.path.exists(path):
            return None, "%s is not built" % path
    return (player, poster), ""


def phase(args):
    count = 5 if args.quick else 300
    if args.phase == "pulse":
        rows = "floor,player,paplay,fresh"
        compare(args, "latency", "--count", count, "--fresh", 5 if args.quick else 30, "--rows", rows)
        wine, why = wine_ready(args)
        if wine is None:
            print("NOTE\twine row skipped: " + why)
        else:
            prefix = Wine()
            try:
                print("NOTE\tWine prefix ready in %.1f s" % prefix.boot(), flush=True)
                compare(args, "latency", "--count", count, "--rows", "wine",
                        "--wine-player", wine[0], "--poster", wine[1], env=prefix.env)
            finally:
                prefix.close()
                prefix.remove()
        if args.quick:
            compare(args, "system", "--keys", 5, "--runs", 1, "--idle-seconds", 1)
        else:
            compare(args, "system", "--keys", 300, "--runs", 20, "--idle-seconds", 30)
    elif args.phase == "load":
        cores = os.cpu_count() or 1
        if shutil.which("stress-ng"):
            load = [subprocess.Popen(["stress-ng", "--cpu", str(cores), "--quiet"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)]
            print("NOTE\tload: stress-ng --cpu %d" % cores)
        else:
            load = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(cores)]
            print("NOTE\tload: %d busy shell loops" % cores)
        try:
            compare(args, "latency", "--count", count, "--rows", "floor,player,paplay")
        finally:
            for p in load:
                try:
                    os.killpg(p.pid, signal.SIGTERM) if shutil.which("stress-ng") else p.kill()
                except ProcessLookupError:
                    pass
                p.wait()
    elif args.phase == "pipewire-idle":
        end_servers_recorder()
        compare(args, "idle", "--idle-seconds", 3 if args.quick else 30,
                "--drummer-seconds", 10 if args.quick else 60)
    elif args.phase in GRAPHS:
        latency = GRAPHS[args.phase]
        if latency:
            end_servers_recorder()
        compare(args, "latency", "--recorder", "pipewire", "--count", count,
                "--pauses", 2 if args.quick else 10, "--pause", 5 if args.quick else 8,
                "--rows", "check,floor,player,paplay,pause,pause-floor",
                *(["--graph-latency", latency] if latency else []))


# The PipeWire settings: the graph idle (at the 256 frames that the test
# servers' own recorder holds it to), and at 1024 frames because another
# client plays all along (that recorder ended, the graph recorder asks none).
GRAPHS = {"pipewire": None, "pipewire-1024": "1024/48000"}


def end_servers_recorder():
    """Ends the parec that with-pipewire, our parent, keeps on the sink."""
    parent = os.getppid()
    with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
        children = [int(pid) for pid in f.read().split()]
    for pid in children:
        with open("/proc/%d/comm" % pid) as f:
            if f.read().strip() == "parec":
                os.kill(pid, signal.SIGTERM)
    time.sleep(0.3)


# ---- the whole run ---------------------------------------------------------------

def run_setting(args, flavour, name):
    command = [sys.executable, os.path.abspath(__file__), "--phase", name,
               "--build", args.build, "--win-build", args.win_build]
    for flag in ("quick", "no_wine"):
        if getattr(args, flag):
            command.append("--" + flag.replace("_", "-"))
    print("== %s" % name, flush=True)
    done = servers.run(command, flavour, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in done.stdout.splitlines():
        if not line.startswith(("ROW", "VALUE")):
            print("   " + line)
    if done.returncode != 0:
        print("   (%s ended with status %d)" % (name, done.returncode))
    return parse(done.stdout), done.returncode


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    release = "unknown release"
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("PRETTY_NAME="):
                release = line.split("=", 1)[1].strip().strip('"')
    versions = []
    for command, pattern in ((["pw-cli", "--version"], r"Linked with (libpipewire [\d.]+)"),
                             (["pactl", "--version"], r"(libpulse [\d.]+)")):
        try:
            found = re.search(pattern, subprocess.run(command, capture_output=True, text=True).stdout)
        except OSError:
            found = None
        if found:
            versions.append(found.group(1))
    return "%d cores (nproc), %s, Linux %s; %s" % (os.cpu_count(), model, os.uname().release,
                                                   ", ".join([release] + versions))


LABELS = {
    "floor": "floor: libpulse in-process, no queue, no poll",
    "player": "our player (PostThreadMessageA)",
    "fresh": "first code of a fresh player (PostThreadMessageA)",
    "wine": "Win32 build under Wine (PostThreadMessageA)",
    "paplay": "paplay spawned per press",
    "key": "padorello, key (XTEST) to onset",
    "start": "launcher start to window mapped and six queues",
    "escape": "Esc to launcher exit",
    "check": "check: always-active native stream at 128 frames",
    "pause": "our player, first press after a pause",
    "pause-floor": "floor corked when idle, first start after a pause",
}
ORDER = ("check", "floor", "player", "fresh", "wine", "paplay", "pause-floor", "pause", "key", "start", "escape")


def table(settings):
    out = ["| setting | row | heard / posted | min | median | p95 | p99 | max | median / floor | p99 / floor |",
           "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for setting, rows, values in settings:
        floor = rows.get("floor")
        if values.get("check-valid") == 0:
            setting += " — INVALID: the recorder failed its check"
        for name in ORDER:
            r = rows.get(name)
            if r is None or r["n"] + r["missed"] == 0:
                continue
            ratio = lambda k: ("%.1f×" % (r[k] / floor[k])) if floor and floor[k] > 0 else "–"
            if name in ("start", "escape", "check"):
                ratio = lambda k: "–"
            quantum = values.get(name + "-quantum")
            note = " [graph at %d frames]" % quantum if quantum else ""
            if name == "player" and "player-realtime-threads" in values:
                note += " [real-time]" if values["player-realtime-threads"] > 0 else " [not real-time]"
            out.append("| %s | %s%s | %d/%d | %.1f | %.1f | %.1f | %.1f | %.1f | %s | %s |" % (
                setting, LABELS[name], note, r["n"], r["n"] + r["missed"], r["min"], r["median"], r["p95"],
                r["p99"], r["max"], ratio("median"), ratio("p99")))
    return "\n".join(out)


def goal(results, text, ok, figure):
    mark = "met" if ok else "MISSED"
    if ok is None:
        mark = "not measured"
    results.append("- %s: %s — %s" % (text, mark, figure))


# ---- MIDI note to onset, beside our player of the same run ----------------------

def midi_note_to_onset(args):
    """Runs midi_bench.py on a private PipeWire with a display (with-servers
    for the display, with-pipewire inside it for the sound) and prints its
    rows and its goal: the MIDI route within 1 ms of the player's
    post-to-onset at the median, every note heard."""
    if args.no_pipewire or servers.missing("pipewire") or servers.missing("pulse"):
        print("MIDI note to onset: skipped (no PipeWire, or --no-pipewire)")
        return
    here = os.path.dirname(os.path.abspath(__file__))
    inner = [sys.executable, os.path.join(here, "midi_bench.py"), "--build", args.build,
             "--count", "5" if args.quick else "300"]
    # with-pipewire starts no X server: the display of with-servers is handed in.
    command = servers.command(["sh", "-c", 'exec "$0" env DISPLAY="$DISPLAY" "$@"'] +
                              servers.command(inner, "pipewire"), "pulse")
    env = dict(os.environ, PADORELLO_BUILD=args.build)
    print("== midi", flush=True)
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in done.stdout.splitlines():
        if not line.startswith(("ROW", "VALUE")):
            print("   " + line)
    rows, _, _ = parse(done.stdout)
    print()
    print("| setting | row | n | min | median | p95 | p99 | max |")
    print("|---|---|--:|--:|--:|--:|--:|--:|")
    for name, label in (("player", "our player (PostThreadMessageA)"),
                        ("midi", "MIDI note to onset (padorello, a MIDI source on the graph)")):
        r = rows.get(name)
        if r is None or r["n"] == 0:
            continue
        missed = " (%d without onset)" % r["missed"] if r["missed"] else ""
        print("| PipeWire, window up | %s%s | %d | %.1f | %.1f | %.1f | %.1f | %.1f |" % (
            label, missed, r["n"], r["min"], r["median"], r["p95"], r["p99"], r["max"]))
    p, m = rows.get("player"), rows.get("midi")
    results = []
    if p and m and p["n"] and m["n"]:
        goal(results, "MIDI note to onset within 1 ms of the player's post-to-onset at the median, every note heard",
             m["median"] <= p["median"] + 1 and m["missed"] == 0,
             "%.1f ms against %.1f ms, %d of %d heard" % (m["median"], p["median"], m["n"], m["n"] + m["missed"]))
    else:
        goal(results, "MIDI note to onset", None, "the rows did not run (status %d)" % done.returncode)
    print("\n".join(results))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--win-build", default=os.path.join(ROOT, "build-win-bench"))
    ap.add_argument("--no-wine", action="store_true")
    ap.add_argument("--no-load", action="store_true")
    ap.add_argument("--no-pipewire", action="store_true")
    ap.add_argument("--no-pulse", action="store_true", help="only the PipeWire settings")
    ap.add_argument("--graphs", default="pipewire,pipewire-1024,pipewire-idle",
                    help="the PipeWire settings to run, of pipewire, pipewire-1024 and pipewire-idle")
    ap.add_argument("--phase")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.win_build = os.path.abspath(args.win_build)
    if args.phase:
        phase(args)
        return 0

    pulse, values, status, settings = {}, {}, 0, []
    if not args.no_pulse:
        (pulse, values, _), status = run_setting(args, "pulse", "pulse")
        settings.append(("PulseAudio", pulse, values))
    loaded = {}
    if not args.no_load and not args.no_pulse:
        (loaded, loaded_values, _), _ = run_setting(args, "pulse", "load")
        settings.append(("PulseAudio, all cores busy", loaded, loaded_values))
    graphs, idle = {}, {}
    if args.no_pipewire:
        pass
    elif servers.missing("pipewire"):
        print("== pipewire: skipped, %s not installed" % ", ".join(servers.missing("pipewire")))
    else:
        wanted = args.graphs.split(",")
        for name, title in (("pipewire", "PipeWire, graph idle (256 frames)"),
                            ("pipewire-1024", "PipeWire, another client at 1024 frames")):
            if name not in wanted:
                continue
            (rows, graph_values, _), _ = run_setting(args, "pipewire", name)
            graphs[title] = (rows, graph_values)
            settings.append((title, rows, graph_values))
        if "pipewire-idle" in wanted:
            (_, idle, _), _ = run_setting(args, "pipewire", "pipewire-idle")
        # Wake-ups are counted as differences of two readings: an idle
        # server's may come out a hair below zero.
        idle = {k: max(v, 0.0) if k.endswith("-wakeups") else v for k, v in idle.items()}

    print()
    print("Machine: " + machine())
    print()
    print(table(settings))
    print()
    if values:
        print("| whole system, idle for 30 s with the pad window up | figure |")
        print("|---|--:|")
        print("| CPU of the 7 processes (launcher + 6 players) | %.2f %% of a core |" % values["idle-ours"])
        print("| of which the launcher | %.2f %% of a core |" % values["idle-launcher"])
        print("| CPU of the sound server, sink kept running by the test recorder | %.2f %% of a core |"
              % values["idle-server"])
        if "idle-server-suspended" in values:
            print("| CPU of the sound server, sink suspended as a desktop's idle sink is | %.2f %% of a core |"
                  % values["idle-server-suspended"])
        print("| CPU in total (sink running) | %.2f %% of a core |" % (values["idle-ours"] + values["idle-server"]))
        if "idle-server-suspended" in values:
            print("| CPU in total (sink suspended) | %.2f %% of a core |"
                  % (values["idle-ours"] + values["idle-server-suspended"]))
        print("| resident memory, 7 processes | %.1f MB |" % values["rss-ours"])
        print("| proportional memory (Pss), 7 processes | %.1f MB |" % values["pss-ours"])
        print("| proportional memory (Pss), sound server | %.1f MB |" % values["pss-server"])
        print("| proportional memory (Pss) in total | %.1f MB |" % (values["pss-ours"] + values["pss-server"]))
        print()

    if idle:
        print("| PipeWire, six players (no window) | our six players | the server |")
        print("|---|--:|--:|")
        print("| none of ours, 30 s | – | %.2f %% of a core, %.0f wake-ups/s |"
              % (idle["idle-server-alone-cpu"], idle["idle-server-alone-wakeups"]))
        print("| 0.5 to 3.5 s after one press each (streams running) | %.2f %% of a core, %.0f wake-ups/s | "
              "%.2f %% of a core, %.0f wake-ups/s |" % (
                  idle["lingering-ours-cpu"], idle["lingering-ours-wakeups"],
                  idle["lingering-server-cpu"], idle["lingering-server-wakeups"]))
        print("| at rest, past the linger, 30 s | %.2f %% of a core, %.0f wake-ups/s | "
              "%.2f %% of a core, %.0f wake-ups/s |" % (
                  idle["idle-ours-cpu"], idle["idle-ours-wakeups"],
                  idle["idle-server-with-ours-cpu"], idle["idle-server-with-ours-wakeups"]))
        if "drummer-ours-cpu" in idle:
            print("| a drummer's %.0f s: each channel pressed 0.5 to 2 s apart | %.2f %% of a core, %.0f wake-ups/s | "
                  "%.2f %% of a core, %.0f wake-ups/s |" % (
                      idle["drummer-seconds"], idle["drummer-ours-cpu"], idle["drummer-ours-wakeups"],
                      idle["drummer-server-cpu"], idle["drummer-server-wakeups"]))
        print()

    results = []
    p, w, f = pulse.get("player"), pulse.get("wine"), pulse.get("floor")
    if p and p["n"]:
        goal(results, "median post-to-onset <= 6.5 ms on PulseAudio", p["median"] <= 6.5, "%.1f ms" % p["median"])
        goal(results, "p99 post-to-onset <= 11.8 ms on PulseAudio", p["p99"] <= 11.8, "%.1f ms" % p["p99"])
    if p and w and w["n"] and p["n"]:
        goal(results, ">= 5x faster than the Win32 build under Wine at the median",
             w["median"] >= 5 * p["median"], "%.1f ms against %.1f ms, %.1fx" % (
                 p["median"], w["median"], w["median"] / p["median"]))
    else:
        goal(results, ">= 5x faster than the Win32 build under Wine at the median", None, "no Wine row")
    lp, la = loaded.get("player"), loaded.get("paplay")
    if lp and p and lp["n"]:
        goal(results, "under full load, p99 <= idle p99 + 5 ms", lp["p99"] <= p["p99"] + 5,
             "%.1f ms loaded against %.1f ms idle" % (lp["p99"], p["p99"]))
    if lp and la and lp["n"] and la["n"]:
        goal(results, "under full load, p99 better than paplay-per-press", lp["p99"] < la["p99"],
             "%.1f ms against %.1f ms" % (lp["p99"], la["p99"]))
    if values:
        server = values.get("idle-server-suspended", values["idle-server"])
        total = values["idle-ours"] + server
        goal(results, "idle whole system <= 2 % of one core", total <= 2,
             "%.2f %% (ours %.2f %%, server %.2f %% with its sink suspended; %.2f %% with the sink "
             "kept running by the test recorder)" % (total, values["idle-ours"], server, values["idle-server"]))
        pss = values["pss-ours"] + values["pss-server"]
        goal(results, "<= 40 MB proportional memory in total", pss <= 40,
             "%.1f MB (ours %.1f MB, server %.1f MB)" % (pss, values["pss-ours"], values["pss-server"]))
    for title, (rows, graph_values) in graphs.items():
        valid = graph_values.get("check-valid") == 1
        gp, pause, corked = rows.get("player"), rows.get("pause"), rows.get("pause-floor")
        if not valid:
            goal(results, "%s: the rows" % title, None, "the recorder failed its check")
            continue
        if gp and gp["n"]:
            goal(results, "%s: presses < 3 s apart, median <= 7.0 ms" % title, gp["median"] <= 7.0,
                 "%.1f ms" % gp["median"])
            goal(results, "%s: presses < 3 s apart, p99 <= 12.5 ms" % title, gp["p99"] <= 12.5,
                 "%.1f ms" % gp["p99"])
        for name in ("player", "pause", "check"):
            r = rows.get(name)
            if r and r["missed"]:
                goal(results, "%s: every %s press heard" % (title, name), False,
                     "%d of %d heard" % (r["n"], r["n"] + r["missed"]))
        if pause and pause["n"]:
            # The stream wakes a graph at rest: the poll (10 ms, 5 on average),
            # the wait for the graph's next cycle at its old quantum (half of
            # one on average), then one old quantum.
            old = graph_values.get("pause-quantum", 0) * 1000.0 / 48000
            bound = 5 + 1.5 * old
            goal(results, "%s: first press after a pause at its physical bound" % title,
                 pause["median"] <= bound + 1.0,
                 "median %.1f ms against a bound of %.1f ms (poll 5 + 1.5 x the old %.1f ms quantum)"
                 % (pause["median"], bound, old))
        if pause and corked and pause["n"] and corked["n"]:
            goal(results, "%s: first press after a pause <= the corked libpulse stream" % title,
                 pause["median"] <= corked["median"],
                 "median %.1f ms against %.1f ms" % (pause["median"], corked["median"]))
    if idle:
        alone, ours = idle["idle-server-alone-wakeups"], idle["idle-server-with-ours-wakeups"]
        launcher = values.get("idle-launcher", 0) if values else 0
        cpu = idle["idle-ours-cpu"] + launcher
        goal(results, "PipeWire, idle 30 s: our seven processes <= 2 % of a core", cpu <= 2,
             "%.2f %% (six players %.2f %% on PipeWire, the launcher %.2f %% on PulseAudio)"
             % (cpu, idle["idle-ours-cpu"], launcher))
        # Unchanged: within what two spans of the same idle server differ by.
        goal(results, "PipeWire, idle 30 s: the server's wake-ups unchanged by us", ours <= alone * 1.1 + 5,
             "%.0f/s with our six at rest against %.0f/s with none" % (ours, alone))
        if "drummer-ours-cpu" in idle:
            # Before the graph-rate sounds and the lock-free graph thread, one run
            # on this machine: our seven processes 19.4 %, the server 7.6 %.
            drummer = idle["drummer-ours-cpu"] + launcher
            goal(results, "PipeWire, a drummer's minute no costlier than before (ours 19.4 %, server 7.6 %)",
                 drummer <= 19.4 and idle["drummer-server-cpu"] <= 7.6,
                 "ours %.2f %% (six players %.2f %%, the launcher's idle %.2f %%), the server %.2f %%"
                 % (drummer, idle["drummer-ours-cpu"], launcher, idle["drummer-server-cpu"]))
    for title, (rows, graph_values) in graphs.items():
        if "player-realtime-threads" in graph_values:
            print("%s: the player's sound thread %s" % (title, "real-time" if graph_values["player-realtime-threads"] > 0
                                                        else "not real-time (none granted)"))
    print()
    print("Goals:")
    print("\n".join(results))
    print()
    midi_note_to_onset(args)
    return status


if __name__ == "__main__":
    sys.exit(main())
