"""Prints benchmark medians and their ratios against the baselines named in PAIRS."""
import json
import sys

# figure -> baseline measured in the same run
PAIRS = {
    "BM_SmartPtrCopyRelease": ["BM_Baseline_AtomicIncDec", "BM_Baseline_SharedPtrCopy"],
    "BM_MonitoredLock": ["BM_Baseline_RecursiveMutex"],
}

medians = {}
rates = {}
for path in sys.argv[1:]:
    with open(path) as f:
        data = json.load(f)
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        medians[name] = b["real_time"]
        if "items_per_second" in b:
            rates[name] = b["items_per_second"]

for name, ns in sorted(medians.items()):
    line = f"{name:40s} {ns:10.2f} ns"
    if name in rates:
        line += f"  {rates[name]:14.0f} items/s"
    for base in PAIRS.get(name, []):
        if base in medians and medians[base] > 0:
            line += f"  x{ns / medians[base]:.2f} vs {base}"
    print(line)
