#!/usr/bin/env python3
"""The clicks of bench/window_bench.sh: drives a running installer window with
vwin and times each click from the moment vwin posted it (`vwin click
--stamp` prints the machine tick it took right before the post) to the
window journal's "notify" event of that click (the UI thread took it). Both
are the machine's millisecond tick, so the time is the click's own way to the
window and its wait there, not vwin's start. For scale it also gives the time
from the start of `vwin click` (vwin's own start and window lookup in it) and
the processor time the installer and the gateway used while the clicks of
each card ran. The journal's "tick" is CLOCK_MONOTONIC at time scale 1, read
here with time.monotonic(). Prints a few lines per card; exit 1 when a click
took longer than the goal from its post or the run could not be driven."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

GOAL_MS = 100.0
WINDOW = "veltris_install"


class Journal:
    """Reads the window journal from where it was last read."""

    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0
        self.rest = b""

    def events(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        data = self.rest + data
        lines = data.split(b"\n")
        self.rest = lines.pop()
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def wait_for(self, match, timeout_s):
        deadline = time.monotonic() + timeout_s
        while True:
            for e in self.events():
                if match(e):
                    return e
            if time.monotonic() > deadline:
                return None
            time.sleep(0.001)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--vwin", required=True)
    p.add_argument("--machine", required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--clicks", type=int, default=50)
    p.add_argument("--scenario", default="")
    p.add_argument("--requests", default="")
    p.add_argument("--gateway-pid", type=int, default=0)
    a = p.parse_args()
    journal_path = os.path.join(a.machine, "window_journal.jsonl")
    env = dict(os.environ, VELTRIS_MACHINE=a.machine)

    def vwin(*args, check=True):
        r = subprocess.run([a.vwin, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if check and r.returncode != 0:
            raise RuntimeError("vwin %s: exit %d %s" % (" ".join(args), r.returncode, r.stderr.strip()))
        return r

    if vwin("wait", WINDOW, "180", check=False).returncode != 0:
        print("window_clicks: the window did not come up", file=sys.stderr)
        return 1
    journal = Journal(journal_path)

    def ours(e):
        return e.get("pid") == a.pid and e.get("class") == WINDOW

    def click(control):
        """One timed click: (from its post, from vwin's start) to the notify
        event, in milliseconds."""
        t0 = time.monotonic() * 1000.0
        out = vwin("click", WINDOW, control, "--stamp").stdout.split()
        if len(out) != 2 or out[0] != "posted":
            raise RuntimeError("vwin click --stamp printed %r" % " ".join(out))
        posted = float(out[1])
        e = journal.wait_for(lambda e: ours(e) and e.get("event") == "notify" and e.get("type") == "click"
                             and e.get("control") == control, 60)
        if e is None:
            raise RuntimeError("no notify for a click on %s within 60 s" % control)
        return (max(0.0, e["tick"] - posted), max(0.0, e["tick"] - t0))

    ticks_per_s = os.sysconf("SC_CLK_TCK")

    def cpu_seconds(pid):
        """User and system time of a process (all its threads) so far."""
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / ticks_per_s
        except (OSError, IndexError, ValueError):
            return None

    class Usage:
        """Processor use of the installer and the gateway over a stretch."""

        def __init__(self):
            self.wall = time.monotonic()
            self.start = {pid: cpu_seconds(pid) for pid in (a.pid, a.gateway_pid) if pid}

        def text(self):
            wall = time.monotonic() - self.wall
            parts = []
            for name, pid in (("installer", a.pid), ("gateway", a.gateway_pid)):
                begin, end = self.start.get(pid), cpu_seconds(pid) if pid else None
                if begin is not None and end is not None and wall > 0:
                    parts.append("%s %.0f%%" % (name, 100.0 * (end - begin) / wall))
            return "processor use over %.1f s (100%% = one core): %s" % (wall, ", ".join(parts) or "-")

    def wait_control(control, prop, pred, timeout_s):
        return journal.wait_for(lambda e: ours(e) and e.get("event") == "control_changed"
                                and e.get("control") == control and e.get("property") == prop
                                and pred(e.get("value")), timeout_s)

    def app_detail_requests():
        if not a.requests or not os.path.exists(a.requests):
            return 0
        n = 0
        with open(a.requests) as f:
            for line in f:
                if "pczqx_get_app_detail" in line:
                    n += 1
        return n

    # vwin's own start, for scale.
    starts = []
    for _ in range(10):
        t0 = time.monotonic()
        vwin("list")
        starts.append((time.monotonic() - t0) * 1000.0)

    # The free-space timer has fired a few times before the clicks begin.
    time.sleep(7)
    results = {}
    usage = {}
    failed = False
    try:
        u = Usage()
        start = results["start card"] = [click("authorize_option") for _ in range(a.clicks)]
        # Agreed at the end (an even number of clicks left it as it was),
        # then the custom card: both clicks on the start card too.
        if a.clicks % 2 == 0:
            start.append(click("authorize_option"))
        start.append(click("expand_btn"))
        usage["start card"] = u.text()
        u = Usage()
        options = ["start_menu_option", "desktop_link_option", "auto_start_option"]
        custom = results["custom card"] = [click(options[i % 3]) for i in range(a.clicks)]
        custom.append(click("install_btn"))
        usage["custom card"] = u.text()
        label = wait_control("installing_precent_label", "text",
                             lambda v: isinstance(v, str) and "正在下载" in v, 120)
        if label is None:
            raise RuntimeError("the download did not start")
        first = label["value"]
        u = Usage()
        results["progress card"] = [click("carousel_%d_btn" % (i % 4)) for i in range(a.clicks)]
        usage["progress card"] = u.text()
        # Still downloading: the label has not moved on to installing.
        last = None
        for e in journal.events():
            if ours(e) and e.get("event") == "control_changed" and e.get("control") == "installing_precent_label":
                last = e.get("value")
        downloading = last is None or "正在下载" in str(last)
        print("# %s: progress label %r ... %r, still downloading: %s" % (a.scenario, first, last, downloading))
        if not downloading:
            failed = True
    except RuntimeError as e:
        print("window_clicks: %s" % e, file=sys.stderr)
        failed = True

    print("# %s: vwin's own start (vwin list) median %.1f ms; app-detail requests so far %d"
          % (a.scenario, statistics.median(starts), app_detail_requests()))
    def spread(times):
        ordered = sorted(times)
        p95 = ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]
        return "median %7.1f  p95 %7.1f  max %7.1f ms" % (statistics.median(times), p95, max(times))

    for card, pairs in results.items():
        if not pairs:
            continue
        posted = [p for p, _ in pairs]
        started = [s for _, s in pairs]
        over = sum(1 for t in posted if t > GOAL_MS)
        held = over == 0
        failed = failed or not held
        print("%-6s %-14s clicks %3d  from the post:     %s (over %d ms: %d, goal %s)"
              % (a.scenario, card, len(pairs), spread(posted), GOAL_MS, over, "held" if held else "NOT held"))
        print("%-6s %-14s            from vwin's start: %s (over %d ms: %d)"
              % (a.scenario, card, spread(started), GOAL_MS, sum(1 for t in started if t > GOAL_MS)))
        if card in usage:
            print("%-6s %-14s            %s" % (a.scenario, card, usage[card]))
    sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
