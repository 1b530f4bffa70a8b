#!/usr/bin/env python3
"""Kills a silent install at random moments and checks that one more run ends
in the state a clean install leaves.

    bench/install_chaos.py [--kills N] [--seed S] [--mib M] [--build DIR] [--work DIR]

The sample components (scripts/components) get M MiB of padding (default 48:
half in the main component, a quarter each in the engine and the image), are
packed with tools/vpack and served by tools/vgateway on loopback beside
tools/vcollector, as scripts/run.sh serves them. The component list is
answered after 1.5 s and every archive is paced to about 1.5 s, so that each
stage lasts long enough to be hit. Then:

1. Two clean installs, each in a fresh machine folder (the real program as
   VeltrisInstaller.exe in the Downloads folder, silent, --engine-type=1).
   Their end states must agree; registry values that differ between them
   (identifiers and counters of a run) are left out of every comparison and
   listed. The first one's log gives each stage's length.
2. N kills (default 100), spread evenly over the stages: the list request,
   the download, the MD5 check, the unpacking, each component's setup, the
   registry, the links and the store's start. Each trial starts a fresh
   machine, runs the installer, waits for the log line that opens the chosen
   stage, waits a random part of that stage's length in the clean run and
   sends SIGKILL to the installer. The programs it started finish on their
   own (as on Windows; the store it may have started is stopped). Then the
   installer runs once more, to its end, and the end state is compared with
   the clean one.

The end state: every file of the machine's drives with its MD5 (apart from the
user's AppData, which holds logs and databases whose bytes depend on their
history), the registry dump (tools/vreg) and the links (their content). Where
each kill landed is read from the killed run's log: the last stage whose
opening line it wrote. Prints one line per trial and a table per stage.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The stages in the order a run passes them, each opened by the first log line
# (function, start of the message) that a run writes when it enters it.
# The engine's and the image's stages hold their unpacking too. The last line,
# "install finished", ends the links and is no stage.
STAGES = [
    ("list", ("NotifyStart", "NotifyStart")),
    ("download", ("Download", "start download Veltris")),
    ("md5", ("DownloadWithRetry", "download 1 times")),
    ("unpack", ("InstallComps", "start install Veltris")),
    ("setup Veltris", ("InstallComps", "extract file success")),
    ("setup ZynEngine", ("InstallComps", "start install ZynEngine")),
    ("setup Image", ("InstallComps", "start install Image")),
    ("registry", ("InstallStage", "install comps success")),
    ("store launch", ("NotifyComplete", "NotifyComplete")),
    ("links", ("JoinInstallTask", "install_task exit")),
]
FINISHED = ("CreateInstallLinks", "install finished")
# Registry values that count what every run did.
HISTORY_VALUES = ("ipc_send_analysis", "ipc_recv_analysis")
LINE_RE = re.compile(r"^\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d\d\d)\] \[[^\]]*\]\[([^\]]+)\]: (.*)$")


def log(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class LogTail:
    """The complete lines appended to a file since the last look."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        self.offset += len(data)
        data = self.rest + data
        lines = data.split(b"\n")
        self.rest = lines.pop()
        return [l.decode("utf-8", "replace") for l in lines]


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.tools = os.path.join(self.build, "tools")
        self.work = args.work or tempfile.mkdtemp(prefix="install-chaos-")
        os.makedirs(self.work, exist_ok=True)
        self.peers = []
        self.log_paths = {}
        self.rng = random.Random(args.seed)

    # ---- the services ----

    def serve(self):
        components = os.path.join(self.work, "components")
        shutil.rmtree(components, ignore_errors=True)
        shutil.copytree(os.path.join(REPO, "scripts", "components"), components, symlinks=False)
        mib = self.args.mib
        for name, share in (("main", mib // 2), ("engine", mib // 4), ("image", mib - mib // 2 - mib // 4)):
            folder = os.path.join(components, name, "payload", "install", "Data", name)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "data.bin"), "wb") as f:
                f.write(os.urandom(share * 1048576))
        state = os.path.join(self.work, "gateway")
        shutil.rmtree(state, ignore_errors=True)
        for sub in ("files", "api/v3", "api/vh_kfy"):
            os.makedirs(os.path.join(state, sub))
        subprocess.run([os.path.join(components, "pack.sh"), os.path.join(state, "files"), self.build],
                       check=True, stdout=subprocess.DEVNULL)
        listing = os.path.join(state, "api", "v3", "pczqx_client_update.json")
        shutil.move(os.path.join(state, "files", "client_update.json"), listing)
        with open(os.path.join(state, "api", "v3", "pczqx_client_update.meta.json"), "w") as f:
            json.dump({"delay_ms": 1500}, f)
        for archive in os.listdir(os.path.join(state, "files")):
            size = os.path.getsize(os.path.join(state, "files", archive))
            # Each response paced so that the archive takes 1.5 s at most.
            rate = max(65536, int(size / 1.5))
            with open(os.path.join(state, "files", archive + ".meta.json"), "w") as f:
                json.dump({"rate_bytes_per_s": rate}, f)
        with open(os.path.join(state, "api", "vh_kfy", "pczqx_get_downloader_policy.json"), "w") as f:
            f.write('{"msg":"SUCCESS","data":{"need_update":0,"policy_id":0,"supply_id":0,"download_url":"","md5":""}}')
        gateway_out = os.path.join(self.work, "gateway.out")
        self.peers.append(subprocess.Popen([os.path.join(self.tools, "vgateway"), "--root", state, "--state",
                                            os.path.join(state, "state")], stdout=open(gateway_out, "w"),
                                           stderr=subprocess.DEVNULL))
        events = os.path.join(self.work, "events.jsonl")
        self.peers.append(subprocess.Popen([os.path.join(self.tools, "vcollector"), "--key",
                                            os.path.join(REPO, "tests", "report_sdk", "keys", "report_private.pem")],
                                           stdout=open(events, "w"), stderr=subprocess.DEVNULL))
        for _ in range(400):
            if (os.path.exists(gateway_out) and len(open(gateway_out).readlines()) >= 2 and
                    os.path.getsize(events) > 0):
                break
            time.sleep(0.05)
        fragment = [l.split(" ", 1)[1].strip() for l in open(gateway_out) if l.startswith("fragment ")][0]
        collector_port = json.loads(open(events).readline())["port"]
        part = json.load(open(fragment))
        self.machine_config = {"hosts": dict(part["hosts"]), "ca_bundle": part["ca_bundle"], "loopback_only": True}
        self.machine_config["hosts"]["report.lumvar.morvane.com"] = "127.0.0.1:%d" % collector_port
        block = json.load(open(os.path.join(REPO, "scripts", "sample_block.json")))
        block["install_mode"] = 2
        self.block = os.path.join(self.work, "block.json")
        with open(self.block, "w") as f:
            json.dump(block, f)

    def stop(self):
        for p in self.peers:
            p.terminate()
        for p in self.peers:
            p.wait()

    # ---- one machine ----

    def env(self, machine):
        env = dict(os.environ)
        env["VELTRIS_MACHINE"] = machine
        env["VELTRIS_TOOLS"] = self.tools
        return env

    def host_path(self, machine, windows_path):
        out = subprocess.run([os.path.join(self.tools, "vpath"), "host", windows_path], env=self.env(machine),
                             check=True, capture_output=True, text=True)
        return out.stdout.strip()

    def fresh_machine(self, name):
        machine = os.path.join(self.work, name)
        shutil.rmtree(machine, ignore_errors=True)
        os.makedirs(machine)
        with open(os.path.join(machine, "machine.json"), "w") as f:
            json.dump(self.machine_config, f, indent=2)
        program = self.host_path(machine, "%USERPROFILE%\\Downloads\\VeltrisInstaller.exe")
        os.makedirs(os.path.dirname(program), exist_ok=True)
        shutil.copy(os.path.join(self.build, "src", "veltris_install"), program)
        subprocess.run([os.path.join(self.tools, "vblock"), "append", program, self.block], check=True,
                       stdout=subprocess.DEVNULL)
        return machine, program

    def start(self, machine, program):
        # Its own session: the programs it starts stay in its process group.
        return subprocess.Popen([program, "--engine-type=1"], env=self.env(machine), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)

    @staticmethod
    def group_members(pgid):
        members = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[2]) == pgid and fields[0] != "Z":
                    members.append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
        return members

    def stop_store(self, machine):
        journal = os.path.join(machine, "store_journal.jsonl")
        if not os.path.exists(journal):
            return
        for line in open(journal):
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if e.get("event") == "start" and e.get("process_id", 0) > 0:
                try:
                    os.kill(e["process_id"], signal.SIGTERM)
                except OSError:
                    pass

    def wait_orphans(self, machine, pgid, deadline_s=120):
        """The programs the killed installer started end on their own; the
        store, which runs until it is told to stop, is stopped."""
        end = time.time() + deadline_s
        while time.time() < end:
            self.stop_store(machine)
            if not self.group_members(pgid):
                return True
            time.sleep(0.05)
        return False

    def run_to_end(self, machine, program):
        p = self.start(machine, program)
        code = p.wait()
        self.wait_orphans(machine, p.pid)
        return code

    # ---- the log ----

    def log_path(self, machine):
        if machine not in self.log_paths:
            self.log_paths[machine] = self.host_path(machine, "%TEMP%\\Morvane\\Veltris\\veltris_install.log")
        return self.log_paths[machine]

    def read_log(self, machine):
        path = self.log_path(machine)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    @staticmethod
    def parse(lines):
        out = []
        for line in lines:
            m = LINE_RE.match(line)
            if m:
                t = (int(m.group(3)) * 3600 + int(m.group(4)) * 60 + int(m.group(5))) + int(m.group(6)) / 1000.0
                out.append((t, m.group(7), m.group(8)))
        return out

    @staticmethod
    def stage_of(entry):
        _, function, message = entry
        for i, (_, (f, prefix)) in enumerate(STAGES):
            if function == f and message.startswith(prefix):
                return i
        return None

    def timeline(self, lines):
        """Each stage's first opening line's time, from one run's log."""
        starts = {}
        for entry in self.parse(lines):
            i = self.stage_of(entry)
            if i is not None and i not in starts:
                starts[i] = entry[0]
        return starts

    @staticmethod
    def finished_at(entries):
        for t, function, message in entries:
            if function == FINISHED[0] and message.startswith(FINISHED[1]):
                return t
        return None

    def landed(self, lines):
        entries = self.parse(lines)
        if self.finished_at(entries) is not None:
            return "after the install"
        reached = None
        for entry in entries:
            i = self.stage_of(entry)
            if i is not None and (reached is None or i > reached):
                reached = i
        return "before the list" if reached is None else STAGES[reached][0]

    # ---- the end state ----

    def end_state(self, machine):
        files = {}
        links = {}
        for drive in sorted(d for d in os.listdir(machine) if d.startswith("drive_")):
            top = os.path.join(machine, drive)
            for folder, dirs, names in os.walk(top):
                rel = os.path.relpath(folder, top)
                parts = rel.split(os.sep)
                if len(parts) >= 3 and parts[0] == "Users" and parts[2] == "AppData":
                    dirs[:] = []
                    continue
                for name in names:
                    path = os.path.join(folder, name)
                    key = os.path.join(drive, rel, name)
                    if name.endswith(".lnk"):
                        links[key] = open(path, encoding="utf-8", errors="replace").read()
                        continue
                    h = hashlib.md5()
                    with open(path, "rb") as f:
                        for chunk in iter(lambda: f.read(1 << 20), b""):
                            h.update(chunk)
                    files[key] = h.hexdigest()
        dump = subprocess.run([os.path.join(self.tools, "vreg"), "dump"], env=self.env(machine),
                              capture_output=True, text=True).stdout.splitlines()
        return {"files": files, "registry": self.registry_values(dump), "links": links}

    @staticmethod
    def registry_values(dump):
        """The dump as {key\\name: type and data}: a line of one field names a
        key, a line "key<TAB>name<TAB>type<TAB>data" a value under it. The
        IPC statistics count every run's messages, so that they depend on the
        runs' history, as the logs in AppData do: they are left out."""
        values = {}
        for line in dump:
            if not line.strip():
                continue
            fields = line.split("\t", 3)
            if len(fields) == 1:
                values[fields[0] + "\\"] = "(key)"
                continue
            if fields[1] in HISTORY_VALUES:
                continue
            values[fields[0] + "\\" + fields[1]] = "\t".join(fields[2:])
        return values

    def differences(self, a, b, volatile):
        out = []
        for part in ("files", "registry", "links"):
            x, y = a[part], b[part]
            for k in sorted(set(x) | set(y)):
                if part == "registry" and k in volatile:
                    continue
                if x.get(k) != y.get(k):
                    out.append("%s %s: %s | %s" % (part, k, str(x.get(k))[:80], str(y.get(k))[:80]))
        return out

    def kill_and_run_again(self, machine, program, p, reference, volatile):
        """Kills the run `p` unless it has ended, lets what it started end,
        runs the installer once more to its end and compares the end state
        with `reference`: (killed, first exit, where the kill landed, second
        exit, differences)."""
        killed = p.poll() is None
        if killed:
            os.kill(p.pid, signal.SIGKILL)
        first_code = p.wait()
        self.wait_orphans(machine, p.pid)
        where = self.landed(self.read_log(machine)) if killed else "after the run's end"
        second_code = self.run_to_end(machine, program)
        diff = self.differences(reference, self.end_state(machine), volatile)
        return killed, first_code, where, second_code, diff

    # ---- the bench ----

    def main(self):
        log("# install_chaos: work %s, %d MiB of padding, seed %s" % (self.work, self.args.mib, self.args.seed))
        self.serve()
        machine, program = self.fresh_machine("clean_a")
        t0 = time.time()
        code = self.run_to_end(machine, program)
        clean_seconds = time.time() - t0
        if code != 0:
            log("the clean install exited with %d; its log:\n%s" % (code, "\n".join(self.read_log(machine)[-40:])))
            return 1
        reference = self.end_state(machine)
        lines = self.read_log(machine)
        starts = self.timeline(lines)
        finished = self.finished_at(self.parse(lines))
        missing = [STAGES[i][0] for i in range(len(STAGES)) if i not in starts]
        if missing or finished is None:
            log("the clean install's log opens no stage %s" % ", ".join(missing + ["(its end)"]))
            return 1
        lengths = []
        for i in range(len(STAGES)):
            end = starts[i + 1] if i + 1 < len(STAGES) else finished
            lengths.append(max(0.0, end - starts[i]))
        log("# clean install: %.1f s; stages (s): %s" % (clean_seconds, ", ".join(
            "%s %.2f" % (STAGES[i][0], lengths[i]) for i in range(len(STAGES)))))
        machine_b, program_b = self.fresh_machine("clean_b")
        if self.run_to_end(machine_b, program_b) != 0:
            log("the second clean install failed")
            return 1
        second = self.end_state(machine_b)
        volatile = {k for k in set(reference["registry"]) | set(second["registry"])
                    if reference["registry"].get(k) != second["registry"].get(k)}
        log("# left out of the comparison (they differ between two clean installs): %s" %
            ", ".join(sorted(volatile)))
        rest = self.differences(reference, second, volatile)
        if rest:
            log("two clean installs differ:\n  " + "\n  ".join(rest[:20]))
            return 1
        shutil.rmtree(machine_b, ignore_errors=True)
        log("# %d files, %d registry values and keys, %d links in the clean state" % (
            len(reference["files"]), len(reference["registry"]) - len(volatile), len(reference["links"])))

        results = []
        for trial in range(self.args.kills):
            aim = trial % len(STAGES)
            machine, program = self.fresh_machine("trial")
            p = self.start(machine, program)
            opened = None
            tail = LogTail(self.log_path(machine))
            while p.poll() is None and opened is None:
                for entry in self.parse(tail.new_lines()):
                    if self.stage_of(entry) == aim:
                        opened = entry
                        break
                else:
                    time.sleep(0.0005)
            delay = self.rng.uniform(0.0, lengths[aim])
            if opened is not None:
                time.sleep(delay)
            killed, first_code, where, second_code, diff = self.kill_and_run_again(machine, program, p, reference,
                                                                                  volatile)
            ok = second_code == 0 and not diff
            results.append((STAGES[aim][0], where, killed, ok))
            log("%3d aim %-16s +%.3f s  landed %-16s  first exit %-4s  second exit %d  %s" % (
                trial + 1, STAGES[aim][0], delay, where, first_code, second_code,
                "clean" if ok else "NOT CLEAN: " + "; ".join(diff[:3])))
            if not ok and self.args.keep:
                shutil.copytree(machine, os.path.join(self.work, "failed_%d" % (trial + 1)))
        shutil.rmtree(os.path.join(self.work, "trial"), ignore_errors=True)
        shutil.rmtree(os.path.join(self.work, "clean_a"), ignore_errors=True)

        log("\n| stage aimed at | kills | landed in (stage: count) | clean after one more run |")
        log("|---|---|---|---|")
        for name, _ in STAGES:
            mine = [r for r in results if r[0] == name]
            if not mine:
                continue
            landed = {}
            for r in mine:
                landed[r[1]] = landed.get(r[1], 0) + 1
            log("| %s | %d | %s | %d of %d |" % (name, sum(1 for r in mine if r[2]), ", ".join(
                "%s: %d" % kv for kv in landed.items()), sum(1 for r in mine if r[3]), len(mine)))
        clean = sum(1 for r in results if r[3])
        log("\n%d of %d trials clean after one more run (%d killed before their run's end)" % (
            clean, len(results), sum(1 for r in results if r[2])))
        return 0 if clean == len(results) else 1


def main(bench_class=None, doc=__doc__, kills=100, mib=48):
    """Runs `bench_class` (Bench by default) with the options of the command
    line; `doc`, `kills` and `mib` are its help and defaults."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kills", type=int, default=kills)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--mib", type=int, default=mib)
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--work", default=None)
    parser.add_argument("--keep", action="store_true", help="keep the machine folder of a trial that is not clean")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    bench = (bench_class or Bench)(args)
    try:
        return bench.main()
    finally:
        bench.stop()


if __name__ == "__main__":
    sys.exit(main())
