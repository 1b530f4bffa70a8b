#!/usr/bin/env python3
"""Writes a fresh machine folder's machine.json for the bench scripts: the
gateway's hosts and CA bundle (from the fragment file vgateway prints), the
report host at the collector's port, loopback only.

    bench/machine_json.py OUT FRAGMENT COLLECTOR_PORT"""
import json
import sys

out, fragment, port = sys.argv[1], sys.argv[2], sys.argv[3]
with open(fragment) as f:
    part = json.load(f)
config = {"hosts": part["hosts"], "ca_bundle": part["ca_bundle"], "loopback_only": True}
config["hosts"]["report.lumvar.morvane.com"] = "127.0.0.1:" + port
with open(out, "w") as f:
    json.dump(config, f, indent=2)
