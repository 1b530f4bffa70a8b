#!/usr/bin/env python3
"""The clicks of bench/window_bench.sh: drives a running installer window with
vwin and times each click to the window journal's "notify" event of that
click, from the start of `vwin click` (an upper bound: vwin's own start is
in it) and from its exit (a lower bound: the click was posted before). The
journal's "tick" is the machine's millisecond clock (CLOCK_MONOTONIC at
time scale 1), read here with time.monotonic(). Prints two lines per card;
exit 1 when a click took longer than the goal by the upper bound or the run
could not be driven."""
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
        """One timed click: (from vwin's start, from vwin's exit) to the notify
        event, in milliseconds. vwin posts the click between the two, so they
        bound the click's wait from above and from below."""
        t0 = time.monotonic() * 1000.0
        vwin("click", WINDOW, control)
        t1 = time.monotonic() * 1000.0
        e = journal.wait_for(lambda e: ours(e) and e.get("event") == "notify" and e.get("type") == "click"
                             and e.get("control") == control, 60)
        if e is None:
            raise RuntimeError("no notify for a click on %s within 60 s" % control)
        return (max(0.0, e["tick"] - t0), max(0.0, e["tick"] - t1))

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
    failed = False
    try:
        start = results["start card"] = [click("authorize_option") for _ in range(a.clicks)]
        # Agreed at the end (an even number of clicks left it as it was),
        # then the custom card: both clicks on the start card too.
        if a.clicks % 2 == 0:
            start.append(click("authorize_option"))
        start.append(click("expand_btn"))
        options = ["start_menu_option", "desktop_link_option", "auto_start_option"]
        custom = results["custom card"] = [click(options[i % 3]) for i in range(a.clicks)]
        custom.append(click("install_btn"))
        label = wait_control("installing_precent_label", "text",
                             lambda v: isinstance(v, str) and "正在下载" in v, 120)
        if label is None:
            raise RuntimeError("the download did not start")
        first = label["value"]
        results["progress card"] = [click("carousel_%d_btn" % (i % 4)) for i in range(a.clicks)]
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
        upper = [u for u, _ in pairs]
        lower = [l for _, l in pairs]
        over = sum(1 for t in upper if t > GOAL_MS)
        held = over == 0
        failed = failed or not held
        print("%-6s %-14s clicks %3d  from vwin's start: %s (over %d ms: %d, goal %s)"
              % (a.scenario, card, len(pairs), spread(upper), GOAL_MS, over, "held" if held else "NOT held"))
        print("%-6s %-14s            from vwin's exit:  %s (over %d ms: %d)"
              % (a.scenario, card, spread(lower), GOAL_MS, sum(1 for t in lower if t > GOAL_MS)))
    sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
