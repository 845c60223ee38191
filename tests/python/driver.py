"""Runs reader-module calls sent as JSON lines on standard input, in its own process.

Each call's outcome is printed as one line "@@RESULT <json>" after whatever the module printed,
so a test can drive the module while it listens on the preview channel itself (the module keeps
the interpreter lock for the whole of every call).
"""
import json
import sys

import libQuirelPhone

objects = {}
for line in sys.stdin:
    op, name, *rest = json.loads(line)
    outcome = {}
    try:
        if op == "new":
            objects[name] = getattr(libQuirelPhone, rest[0])()
        elif op == "call":
            method, args = rest
            outcome["value"] = getattr(objects[name], method)(*args)
        elif op == "repeat":  # the same call many times, as fast as the module takes it
            method, args, times = rest
            for _ in range(times):
                getattr(objects[name], method)(*args)
        elif op == "del":
            del objects[name]
        elif op == "peak":  # the process's peak resident memory, in kB
            with open("/proc/self/status") as f:
                outcome["value"] = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    except Exception as e:  # reported to the test, which decides
        outcome["error"] = type(e).__name__
        outcome["message"] = str(e)
    sys.stdout.flush()
    print("@@RESULT " + json.dumps(outcome), flush=True)
