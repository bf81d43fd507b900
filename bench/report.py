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

    def blocks(prefix):
        paths = sorted(glob.glob(os.path.join(folder, prefix + "_*.json")),
                       key=lambda p: int(p.rsplit("_", 1)[1].split(".")[0]))
        return [json.load(open(p)) for p in paths if os.path.getsize(p) > 0]

    init_k, init_c = blocks("init_kavo"), blocks("init_c")
    init_ref = load(folder, "init_reference.json")
    if init_k and init_c and init_ref:
        for label, bs in (("kavo mcp", init_k), ("C stdio server", init_c)):
            meds = [b["init_ms"]["median"] for b in bs]
            row(f"initialize: {label}",
                f"median {statistics.median(meds):.3f} ms (block medians "
                f"{', '.join(f'{m:.3f}' for m in meds)}; {sum(b['runs'] for b in bs)} runs, "
                f"{sum(b['failures'] for b in bs)} failed)")
        row("initialize: reference (Node)",
            f"median {init_ref['init_ms']['median']:.1f} ms, p90 {init_ref['init_ms']['p90']:.1f} ms "
            f"({init_ref['runs']} runs)")
        ratios = [k["init_ms"]["median"] / c["init_ms"]["median"] for k, c in zip(init_k, init_c)]
        ratio = statistics.median(ratios)
        row("initialize: kavo / C server", f"{ratio:.3f}× (median of the blocks' "
            f"{', '.join(f'{r:.2f}' for r in ratios)})", "≤ 1.30×", ratio <= 1.3)
        ref = init_ref["init_ms"]["median"] / statistics.median(
            b["init_ms"]["median"] for b in init_k)
        row("initialize: reference / kavo", f"{ref:.0f}×")
        rss = max(b["rss_after_init_kib_max"] for b in init_k)
        row("kavo mcp: RSS after initialize", f"{rss / MIB:.2f} MiB (max)", "< 3 MiB",
            rss < 3 * MIB)
        bad = sum(b["nonzero_exits"] for b in init_k)
        row("kavo mcp: exit status after end of input",
            f"{bad} of {sum(b['runs'] for b in init_k)} non-zero", "all 0", bad == 0)

    pings_k, pings_c = blocks("pings_kavo"), blocks("pings_c")
    pings_ref = load(folder, "pings_reference.json")
    if pings_k and pings_c and pings_ref:
        for label, bs in (("kavo mcp", pings_k), ("C stdio server", pings_c)):
            rates = [b["pings_per_s"]["median"] for b in bs]
            row(f"pings/s: {label}",
                f"median {statistics.median(rates):,.0f}/s (rounds of {bs[0]['pings']:,}: "
                f"{', '.join(f'{r / 1e3:,.0f}k' for r in rates)}; "
                f"{sum(b['failures'] for b in bs)} failed)")
        row("pings/s: reference (Node)",
            f"median {pings_ref['pings_per_s']['median']:,.0f}/s ({pings_ref['repeat']} × "
            f"{pings_ref['pings']:,})")
        ratios = [k["pings_per_s"]["median"] / c["pings_per_s"]["median"]
                  for k, c in zip(pings_k, pings_c)]
        ratio = statistics.median(ratios)
        row("pings/s: kavo / C server", f"{ratio:.2f} (median of the rounds' "
            f"{', '.join(f'{r:.2f}' for r in ratios)})", "≥ 0.5", ratio >= 0.5)
        k = statistics.median(b["pings_per_s"]["median"] for b in pings_k)
        r = pings_ref["pings_per_s"]["median"]
        row("pings/s: kavo / reference", f"{k / r:.1f}×", "≥ 5×", k / r >= 5)

    pingpong = {k: load(folder, f"pingpong_{k}.json") for k in ("kavo", "c")}
    if all(pingpong.values()):
        k, c = (pingpong[x]["latency_us"] for x in ("kavo", "c"))
        row("ping round trip, idle: kavo / C server",
            f"median {k['median']:.1f} / {c['median']:.1f} µs = {k['median'] / c['median']:.2f}× "
            f"(p90 {k['p90']:.1f} / {c['p90']:.1f} µs, {k['n']:,} pings)")

    lists = {k: [json.load(open(p)) for p in
                 sorted(glob.glob(os.path.join(folder, f"lists_{k}_*.json")))]
             for k in ("kavo", "c")}
    if lists["kavo"] and len(lists["kavo"]) == len(lists["c"]):
        k_medians = [b["latency_us"]["median"] for b in lists["kavo"]]
        c_medians = [b["latency_us"]["median"] for b in lists["c"]]
        ratios = [k / c for k, c in zip(k_medians, c_medians)]
        ratio = statistics.median(ratios)
        row("tools/list: kavo mcp, round trip",
            f"median {statistics.median(k_medians):.1f} µs (block medians "
            f"{', '.join(f'{m:.1f}' for m in k_medians)}; "
            f"{sum(b['latency_us']['n'] for b in lists['kavo']):,} lists)")
        row("tools/list: C client, the same GET",
            f"median {statistics.median(c_medians):.1f} µs (block medians "
            f"{', '.join(f'{m:.1f}' for m in c_medians)})")
        row("tools/list: kavo / C client", f"{ratio:.2f}× (median of the blocks' "
            f"{', '.join(f'{r:.2f}' for r in ratios)})", "≤ 1.5×", ratio <= 1.5)

    calls = load(folder, "call_instructions.json")
    if calls:
        k, c = calls["kavo"]["per_call"], calls["c_thread_server"]["per_call"]
        # A figure to watch, not one to chase: a call waits for the app far longer than this.
        row("tools/call: instructions per call, kavo / C thread server",
            f"{k:,.0f} / {c:,.0f} = {k / c:.2f}× (callgrind, {calls['calls']} notify calls)",
            "kept < 5×", k / c < 5)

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
            c_peak = max(d["peak_hwm_kib"] for d in bursts["c"])
            row("burst: peak RSS, kavo / C thread server",
                f"{worst_peak / MIB:.1f} / {c_peak / MIB:.1f} MiB = {worst_peak / c_peak:.2f}× "
                "(worst runs)", "≤ 1×", worst_peak <= c_peak)
            kavo_amid = statistics.median(d["ping_amid_burst_ms"]["median"] for d in ks)
            c_amid = statistics.median(d["ping_amid_burst_ms"]["median"] for d in bursts["c"])
            pairs = [k["ping_amid_burst_ms"]["median"] / c["ping_amid_burst_ms"]["median"]
                     for k, c in zip(ks, bursts["c"])]
            row("burst: ping amid burst, kavo / C thread server",
                f"{kavo_amid:.2f} / {c_amid:.2f} ms = {kavo_amid / c_amid:.2f}× (run by run: "
                f"{', '.join(f'{r:.2f}' for r in pairs)})", "≤ 1.5×",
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
