#!/usr/bin/env python3
"""Kills the afresh road (a product whose folders users can change, laid out
afresh by the next run) at random moments and checks that one more run ends
whole, with every file at its own path and nothing left moved aside.

    bench/afresh_chaos.py [--kills N] [--seed S] [--mib M] [--build DIR] [--work DIR]

The services are those of bench/install_chaos.py (the sample components with
M MiB of padding, default 8, each archive paced to about 1.5 s). Then:

1. The product: a clean silent install on C:, its store stopped. Its install
   and data folders are then made ones users can change, as an installer
   that set no rights leaves them (machine.json "user_writable_folders"),
   and the person and the product keep files there that the installer does
   not lay down ("Veltris\\UserData\\mine.txt", "VeltrisData\\app\\kept.txt",
   "VeltrisData\\app\\logs\\product.log"). That machine folder is the
   template of every trial.
2. Two runs of the installer on copies of the template, to their end: the
   afresh road. Their end states must agree (registry values that differ
   between them are left out and listed); the first one is the reference.
3. N kills (default 30): a copy of the template, the installer started, a
   SIGKILL after a random part (uniform) of the afresh run's length, the
   programs it started left to end (the store stopped), then one more run to
   its end. Counted per trial: the second run's code, the end state against
   the reference (every file of the drives with its MD5, the registry, the
   links), the files of the person and the product away from their paths or
   with other bytes, and every "*.moved-*" entry left on the drives.
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_chaos  # noqa: E402

INSTALL = "C:\\Program Files\\Morvane\\Veltris"
DATA = "C:\\Program Files\\Morvane\\VeltrisData"
OWN_FILES = {
    INSTALL + "\\UserData\\mine.txt": b"the person's\n",
    DATA + "\\app\\kept.txt": b"the product's own data\n",
    DATA + "\\app\\logs\\product.log": b"the product's log\n",
}
log = install_chaos.log


class AfreshBench(install_chaos.Bench):
    def template(self):
        machine, program = self.fresh_machine("template")
        code = self.run_to_end(machine, program)
        if code != 0:
            log("the clean install exited with %d" % code)
            return None
        config = os.path.join(machine, "machine.json")
        with open(config) as f:
            desc = install_chaos.json.load(f)
        desc["user_writable_folders"] = [INSTALL, DATA]
        with open(config, "w") as f:
            install_chaos.json.dump(desc, f, indent=2)
        for path, data in OWN_FILES.items():
            host = self.host_path(machine, path)
            os.makedirs(os.path.dirname(host), exist_ok=True)
            with open(host, "wb") as f:
                f.write(data)
        # The log of the install is kept apart: each trial reads its own.
        os.remove(self.log_path(machine))
        self.log_paths.clear()
        return machine, program

    def copy(self, template, name):
        machine = os.path.join(self.work, name)
        shutil.rmtree(machine, ignore_errors=True)
        shutil.copytree(template, machine, symlinks=True)
        self.log_paths.pop(machine, None)
        return machine, self.host_path(machine, "%USERPROFILE%\\Downloads\\VeltrisInstaller.exe")

    def away(self, machine):
        """The person's and the product's files away from their paths or
        with other bytes, and the entries moved aside left on the drives."""
        away = []
        for path, data in OWN_FILES.items():
            try:
                with open(self.host_path(machine, path), "rb") as f:
                    if f.read() != data:
                        away.append(path + " (other bytes)")
            except OSError:
                away.append(path)
        moved = []
        for drive in (d for d in os.listdir(machine) if d.startswith("drive_")):
            for folder, dirs, names in os.walk(os.path.join(machine, drive)):
                moved += [os.path.join(folder, n) for n in dirs + names if ".moved-" in n]
        return away, moved

    def main(self):
        log("# afresh_chaos: work %s, %d MiB of padding, seed %s" % (self.work, self.args.mib, self.args.seed))
        self.serve()
        made = self.template()
        if made is None:
            return 1
        template = made[0]
        machine, program = self.copy(template, "clean_a")
        t0 = time.time()
        code = self.run_to_end(machine, program)
        afresh_seconds = time.time() - t0
        lines = self.read_log(machine)
        if code != 0 or not any("is laid out afresh by a full install" in l for l in lines):
            log("the afresh road did not run or failed (%d); its log:\n%s" % (code, "\n".join(lines[-40:])))
            return 1
        reference = self.end_state(machine)
        away, moved = self.away(machine)
        if away or moved:
            log("the afresh road left files away %s or moved aside %s" % (away, moved))
            return 1
        machine_b, program_b = self.copy(template, "clean_b")
        if self.run_to_end(machine_b, program_b) != 0:
            log("the second afresh run failed")
            return 1
        second = self.end_state(machine_b)
        volatile = {k for k in set(reference["registry"]) | set(second["registry"])
                    if reference["registry"].get(k) != second["registry"].get(k)}
        log("# afresh road: %.1f s; left out of the comparison: %s" % (afresh_seconds, ", ".join(sorted(volatile))))
        rest = self.differences(reference, second, volatile)
        if rest:
            log("two afresh runs differ:\n  " + "\n  ".join(rest[:20]))
            return 1
        shutil.rmtree(machine_b, ignore_errors=True)

        results = []
        for trial in range(self.args.kills):
            machine, program = self.copy(template, "trial")
            delay = self.rng.uniform(0.0, afresh_seconds)
            p = self.start(machine, program)
            end = time.time() + delay
            while p.poll() is None and time.time() < end:
                time.sleep(0.0005)
            killed, first_code, where, second_code, diff = self.kill_and_run_again(machine, program, p, reference,
                                                                                  volatile)
            away, moved = self.away(machine)
            ok = second_code == 0 and not diff and not away and not moved
            results.append((where, killed, ok, len(away), len(moved)))
            log("%3d +%.3f s  landed %-16s  first exit %-4s  second exit %d  away %d  moved aside %d  %s" % (
                trial + 1, delay, where, first_code, second_code, len(away), len(moved),
                "whole" if ok else "NOT WHOLE: " + "; ".join((diff + away + moved)[:3])))
            if not ok and self.args.keep:
                shutil.copytree(machine, os.path.join(self.work, "failed_%d" % (trial + 1)), symlinks=True)
        for name in ("trial", "clean_a", "template"):
            shutil.rmtree(os.path.join(self.work, name), ignore_errors=True)
        landed = {}
        for r in results:
            landed[r[0]] = landed.get(r[0], 0) + 1
        whole = sum(1 for r in results if r[2])
        log("\nlanded in: %s" % ", ".join("%s %d" % kv for kv in sorted(landed.items())))
        log("%d of %d next runs whole (%d killed before their run's end); files away from their paths: %d; "
            "moved-aside entries left: %d" % (whole, len(results), sum(1 for r in results if r[1]),
                                             sum(r[3] for r in results), sum(r[4] for r in results)))
        return 0 if whole == len(results) else 1


if __name__ == "__main__":
    sys.exit(install_chaos.main(AfreshBench, __doc__, kills=30, mib=8))
