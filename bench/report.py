#!/usr/bin/env python3
"""Prints the figures of one bench/run results folder with their ratios against the targets.

    report.py RESULTS_DIR
"""
import glob
import json
import os
import statistics
import sys

MIB = 1024.0


def load(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


rows = []


def verdict(ok):
    return "ok" if ok else "MISSED"


def row(what, figure, target="", ok=None):
    rows.append((what, figure, target, "" if ok is None else verdict(ok)))


def hyperfine_section(folder, name, title):
    data = load(folder, name + ".json")
    if data is None:
        return
    by = {r["command"]: r for r in data["results"]}
    for label in ("kavo", "c_client", "curl"):
        r = by[label]
        row(f"{title}: {label}",
            f"median {r['median'] * 1e3:.3f} ms, mean {r['mean'] * 1e3:.3f} "
            f"± {r['stddev'] * 1e3:.3f} ms ({len(r['times'])} runs)")
    kavo, c, curl = (by[k]["median"] for k in ("kavo", "c_client", "curl"))
    row(f"{title}: kavo / C client", f"{kavo / c:.3f}×", "≤ 1.10×", kavo / c <= 1.10)
    row(f"{title}: curl / kavo", f"{curl / kavo:.2f}×", "≥ 5×", curl / kavo >= 5)


def rss_row(folder, name, title):
    data = load(folder, name)
    if data is None:
        return
    hwm = data["vmhwm_at_exit_kib"]["max"]
    maxrss = data["ru_maxrss_kib"]["max"]
    worst = max(hwm, maxrss)
    row(f"{title}: peak RSS",
        f"VmHWM at exit {hwm / MIB:.2f} MiB, ru_maxrss {maxrss / MIB:.2f} MiB "
        f"(max of {data['runs']})", "< 2 MiB", worst < 2 * MIB and data["nonzero_exits"] == 0)


def main():
    folder = sys.argv[1]
    machine = load(folder, "machine.json") or {}
    print(f"kavo bench, {machine.get('date', '?')}: {machine.get('nproc', '?')} cores, "
          f"{machine.get('cpu', '?')}, kernel {machine.get('kernel', '?')}")
    print(f"load average before {machine.get('load_before', '?')}, "
          f"after {machine.get('load_after', '?')}; kavo: {machine.get('kavo_linking', '?')}"
          + ("; QUICK RUN" if machine.get("quick") else ""))
    print(f"stand-in: {machine.get('standin', '?')}")

    hyperfine_section(folder, "health", "health")
    rss_row(folder, "rss_kavo_health.json", "health")
    hyperfine_section(folder, "activity_update", "update")
    rss_row(folder, "rss_kavo_update.json", "update")
    c_rss = load(folder, "rss_c_client.json")
    if c_rss:
        row("C client: peak RSS (for comparison)",
            f"VmHWM at exit {c_rss['vmhwm_at_exit_kib']['max'] / MIB:.2f} MiB, "
            f"ru_maxrss {c_rss['ru_maxrss_kib']['max'] / MIB:.2f} MiB")

    init = {k: load(folder, f"init_{k}.json") for k in ("kavo", "c", "reference")}
    if all(init.values()):
        for k, label in (("kavo", "kavo mcp"), ("c", "C stdio server"),
                         ("reference", "reference (Node)")):
            d = init[k]
            row(f"initialize: {label}",
                f"median {d['init_ms']['median']:.3f} ms, p90 {d['init_ms']['p90']:.3f} ms "
                f"({d['runs']} runs, {d['failures']} failed)")
        ratio = init["kavo"]["init_ms"]["median"] / init["c"]["init_ms"]["median"]
        row("initialize: kavo / C server", f"{ratio:.3f}×", "≤ 1.30×", ratio <= 1.3)
        ref = init["reference"]["init_ms"]["median"] / init["kavo"]["init_ms"]["median"]
        row("initialize: reference / kavo", f"{ref:.1f}×")
        rss = init["kavo"]["rss_after_init_kib_max"]
        row("kavo mcp: RSS after initialize", f"{rss / MIB:.2f} MiB (max)", "< 3 MiB",
            rss < 3 * MIB)
        row("kavo mcp: exit status after end of input",
            f"{init['kavo']['nonzero_exits']} of {init['kavo']['runs']} non-zero", "all 0",
            init["kavo"]["nonzero_exits"] == 0)

    pings = {k: load(folder, f"pings_{k}.json") for k in ("kavo", "c", "reference")}
    if all(pings.values()):
        for k, label in (("kavo", "kavo mcp"), ("c", "C stdio server"),
                         ("reference", "reference (Node)")):
            d = pings[k]
            row(f"pings/s: {label}",
                f"median {d['pings_per_s']['median']:,.0f}/s ({d['repeat']} × {d['pings']:,}, "
                f"{d['failures']} failed)")
        k, c, r = (pings[x]["pings_per_s"]["median"] for x in ("kavo", "c", "reference"))
        row("pings/s: kavo / C server", f"{k / c:.2f}", "≥ 0.5", k / c >= 0.5)
        row("pings/s: kavo / reference", f"{k / r:.1f}×", "≥ 5×", k / r >= 5)

    pingpong = {k: load(folder, f"pingpong_{k}.json") for k in ("kavo", "c")}
    if all(pingpong.values()):
        k, c = (pingpong[x]["latency_us"] for x in ("kavo", "c"))
        row("ping round trip, idle: kavo / C server",
            f"median {k['median']:.1f} / {c['median']:.1f} µs = {k['median'] / c['median']:.2f}× "
            f"(p90 {k['p90']:.1f} / {c['p90']:.1f} µs, {k['n']:,} pings)")

    bursts = {}
    for k in ("kavo", "c"):
        bursts[k] = [json.load(open(p)) for p in
                     sorted(glob.glob(os.path.join(folder, f"burst_{k}_*.json")))
                     if os.path.getsize(p) > 0]
    if bursts["kavo"]:
        for k, label in (("kavo", "kavo mcp"), ("c", "C thread server")):
            for i, d in enumerate(bursts[k], 1):
                row(f"burst {i}: {label}",
                    f"{d['answered']}/{d['calls']} answered ({d['error_answers']} errors) in "
                    f"{d['all_answered_ms']:.0f} ms; ping amid burst median "
                    f"{d['ping_amid_burst_ms']['median']:.2f} ms (max "
                    f"{d['ping_amid_burst_ms']['max']:.2f}), while waiting median "
                    f"{(d['ping_during_wait_ms'] or {}).get('median', float('nan')):.3f} ms; "
                    f"peak {d['peak_hwm_kib'] / MIB:.1f} MiB, {d['peak_threads']} threads, "
                    f"{d['threads_100ms_after']} after 100 ms, {d['threads_500ms_after']} "
                    f"after 500 ms; {d.get('cpu_ms', -1):.0f} ms CPU; exit {d['exit']}")
        ks = bursts["kavo"]
        worst_all = max(d["all_answered_ms"] for d in ks)
        row("burst: kavo, every answer by", f"{worst_all:.0f} ms (worst run)", "≤ 2250 ms",
            worst_all <= 2250 and all(d["answered"] == d["calls"] and d["error_answers"] == 0
                                      for d in ks))
        worst_peak = max(d["peak_hwm_kib"] for d in ks)
        row("burst: kavo peak RSS", f"{worst_peak / MIB:.1f} MiB (worst run)", "≤ 32 MiB",
            worst_peak <= 32 * MIB)
        threads = [d["threads_500ms_after"] for d in ks]
        row("burst: kavo threads 500 ms after the last answer", f"{threads}", "1 (main only)",
            all(t == 1 for t in threads))
        exits = [d["exit"] for d in ks]
        row("burst: kavo exit status", f"{exits}", "0", all(e == 0 for e in exits))
        if bursts["c"]:
            kavo_amid = statistics.median(d["ping_amid_burst_ms"]["median"] for d in ks)
            c_amid = statistics.median(d["ping_amid_burst_ms"]["median"] for d in bursts["c"])
            row("burst: ping amid burst, kavo / C thread server",
                f"{kavo_amid:.2f} / {c_amid:.2f} ms = {kavo_amid / c_amid:.2f}×", "≤ 1.5×",
                kavo_amid / c_amid <= 1.5)
            kw = [d["ping_during_wait_ms"]["median"] for d in ks if d["ping_during_wait_ms"]]
            cw = [d["ping_during_wait_ms"]["median"] for d in bursts["c"]
                  if d["ping_during_wait_ms"]]
            if kw and cw:
                kw, cw = statistics.median(kw), statistics.median(cw)
                row("burst: ping while calls wait, kavo / C thread server",
                    f"{kw:.3f} / {cw:.3f} ms = {kw / cw:.2f}×", "≤ 1.5×", kw / cw <= 1.5)

    width = max(len(r[0]) for r in rows)
    for what, figure, target, ok in rows:
        line = f"{what:<{width}}  {figure}"
        if target:
            line += f"   [target {target}: {ok}]"
        print(line)


if __name__ == "__main__":
    main()
