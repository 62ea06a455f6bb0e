#!/usr/bin/python3
"""Turns the results of bench/measure.py into a Markdown report and plots.

    bench/report.py results.json [--out bench/report.md]

Writes the report and, beside it, size-after-xz.png (per file: xz -9 of the
original, of zarnu's output and of the fully decompressed contents) and
threads.png (precomp and decode MB/s against threads, with linear scaling
from t1 for reference), drawn by gnuplot. Uses only the Python standard
library and gnuplot.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

# Files whose deflate streams were made by zlib itself (pigz, npm's and
# Python's zip writers, Java's jar, git, libpng), and the gap to the limit
# zarnu is expected to stay within for each kind of maker.
TARGETS = [
    ("text.tar.pigz.gz", "zlib (pigz)", 1.0),
    ("lodash.tgz", "zlib (npm)", 1.0),
    ("pip.whl", "zlib (Python zipfile)", 1.0),
    ("setuptools.whl", "zlib (Python zipfile)", 1.0),
    ("commons-lang3.jar", "zlib (jar)", 1.0),
    ("text.pack", "zlib (git)", 1.0),
    ("text.tar.libdeflate-6.gz", "libdeflate -6", 12.0),
    ("text.tar.libdeflate-12.gz", "libdeflate -12", 20.0),
    ("text.tar.7zz-mx9.zip", "7-Zip zip -mx9", 25.0),
    ("text.tar.zopfli.gz", "zopfli", 25.0),
]
MICRO_STANDARD = {"real_time", "cpu_time", "iterations", "repetitions", "repetition_index", "threads",
                  "per_family_instance_index", "family_index", "bytes_per_second", "items_per_second"}
PRECOMP_TARGET_MBS = 100.0  # on 16 threads, typical archives
DECODE_TARGET_MBS = 200.0


def mb(n):
    return n / 1e6


def mbs(size, seconds):
    return mb(size) / seconds if seconds else 0.0


def pct(a, b):
    return 100.0 * (a - b) / b if b else 0.0


def cell(v, fmt="%.2f"):
    return "–" if v is None else fmt % v


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---:" if i else "---" for i in range(len(header))) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def gnuplot(script, outdir):
    if not shutil.which("gnuplot"):
        print("report: gnuplot not found, no plots", file=sys.stderr)
        return False
    r = subprocess.run(["gnuplot"], input=script, text=True, cwd=outdir, stderr=subprocess.PIPE)
    if r.returncode != 0:
        print("report: gnuplot failed: " + r.stderr, file=sys.stderr)
        return False
    return True


def plot_sizes(files, outdir):
    with tempfile.NamedTemporaryFile("w", suffix=".dat", dir=outdir, delete=False) as d:
        for f in files:
            if f.get("xz_zarnu") is None:
                continue
            d.write('"%s" %d %d %d\n' % (f["file"], f["xz"], f["xz_zarnu"], f["xz_expanded"]))
        data = d.name
    ok = gnuplot("""
set terminal pngcairo size 1400,700 font ",10"
set output "size-after-xz.png"
set title "Size after xz -9 per file (lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel "bytes after xz -9 (MB)"
set xtics rotate by -45 scale 0
set key top left
set grid ytics
plot "%s" using ($2/1e6):xtic(1) title "original", "" using ($3/1e6) title "zarnu output", \
     "" using ($4/1e6) title "fully decompressed (limit)"
""" % os.path.basename(data), outdir)
    os.remove(data)
    return ok


def plot_threads(scaling, size, outdir):
    rows = [r for r in scaling if r.get("identical")]
    if not rows:
        return False
    base = min(rows, key=lambda r: r["threads"])
    with tempfile.NamedTemporaryFile("w", suffix=".dat", dir=outdir, delete=False) as d:
        for r in rows:
            k = r["threads"] / base["threads"]
            d.write("%d %.3f %.3f %.3f %.3f\n" % (r["threads"], mbs(size, r["precomp_s"]), mbs(size, r["decode_s"]),
                                                   k * mbs(size, base["precomp_s"]), k * mbs(size, base["decode_s"])))
        data = d.name
    ok = gnuplot("""
set terminal pngcairo size 900,600 font ",10"
set output "threads.png"
set title "Thread scaling (%.0f MB input)"
set xlabel "threads"
set ylabel "MB/s of original input"
set logscale xy 2
set grid
set key top left
plot "%s" using 1:2 with linespoints lw 2 title "precomp", \
     "" using 1:3 with linespoints lw 2 title "decode", \
     "" using 1:4 with lines dt 2 title "precomp, linear from t1", \
     "" using 1:5 with lines dt 2 title "decode, linear from t1"
""" % (mb(size), os.path.basename(data)), outdir)
    os.remove(data)
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    ap.add_argument("results")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "report.md"))
    ap.add_argument("--micro", action="append", default=[], help="Google Benchmark JSON output (repeatable)")
    ap.add_argument("--topic", action="append", default=[], help="NAME=FILE: a per-topic script's output")
    ap.add_argument("--failure", action="append", default=[], help="a failure found outside the measurements")
    args = ap.parse_args()
    with open(args.results) as f:
        r = json.load(f)
    outdir = os.path.dirname(os.path.abspath(args.out))
    os.makedirs(outdir, exist_ok=True)
    r["failures"].extend(args.failure)
    micro = []
    for path in args.micro:
        with open(path) as f:
            micro.append((os.path.basename(path), json.load(f)))
    for _, m in micro:
        for b in m.get("benchmarks", []):
            if b.get("error_occurred"):
                r["failures"].append("micro-benchmark %s: %s" % (b["name"], b.get("error_message", "error")))
    files = r["files"]
    tdef = r["zarnu"]["default_threads"]
    m = r["machine"]
    md = []
    md.append("# zarnu benchmark report\n")
    md.append("%s; %d CPUs (%s), %s GiB memory, Linux %s; zarnu %s at %s; methods `%s`; corpus `%s`.\n" % (
        r["date"], m["cpus"], m["cpu"], m["memory_gib"], m["kernel"], r["zarnu"]["exe"], r["zarnu"]["commit"],
        r["zarnu"]["methods"], r["corpus"]))
    if "load_start" in m:
        md.append("Load average (1 min) at the start and the end of the measurements: %.1f, %.1f%s.\n" % (
            m["load_start"], m["load_end"],
            "" if max(m["load_start"], m["load_end"]) < 1.0 else " (the machine was not idle: times are pessimistic)"))
    if r["failures"]:
        md.append("## FAILED\n")
        md.append("\n".join("- **%s**" % x for x in r["failures"]) + "\n")
    else:
        md.append("Every container was decoded and compared byte for byte with its input: all identical.\n")

    md.append("## Size after `xz -9 -T1`\n")
    md.append("*limit*: xz of the fully decompressed contents (bench/expand.py); *above limit*: how much larger "
              "zarnu's output is after xz than the limit; *gain*: how much smaller than xz of the original.\n")
    rows = []
    for f in files:
        z = f.get("xz_zarnu")
        rows.append([f["file"], f["size"], f["xz"], cell(z, "%d"), f["xz_expanded"],
                     cell(None if z is None else pct(z, f["xz_expanded"]), "%+.1f %%"),
                     cell(None if z is None else -pct(z, f["xz"]), "%.1f %%")])
    tot = [sum(f[k] for f in files) for k in ("size", "xz", "xz_expanded")]
    ztot = sum(f.get("xz_zarnu") or 0 for f in files)
    rows.append(["**total**", tot[0], tot[1], ztot, tot[2], "%+.1f %%" % pct(ztot, tot[2]),
                 "%.1f %%" % -pct(ztot, tot[1])])
    md.append(table(["file", "original", "xz original", "xz zarnu", "xz limit", "above limit", "gain"], rows) + "\n")
    if plot_sizes(files, outdir):
        md.append("![size after xz per file](size-after-xz.png)\n")

    md.append("## Targets for the gap to the limit\n")
    by_name = {f["file"]: f for f in files}
    rows = []
    for name, maker, goal in TARGETS:
        f = by_name.get(name)
        if f is None or f.get("xz_zarnu") is None:
            continue
        gap = pct(f["xz_zarnu"], f["xz_expanded"])
        rows.append([name, maker, "≤ %.0f %%" % goal, "%+.1f %%" % gap, "yes" if gap <= goal else "**no**"])
    md.append(table(["file", "deflate made by", "target", "above limit", "met"], rows) + "\n")

    md.append("## Speed and memory per file\n")
    md.append("Wall time of `precomp` (all methods) and `decode`, file to file; MB/s of the original size; "
              "peak RSS from `/usr/bin/time -v`. Runs shorter than 0.3 s are repeated and the fastest kept. "
              "Default threads: t%d.\n" % tdef)
    rows = []
    for f in files:
        a, b = f["t1"], f["tdef"]
        ok = a.get("identical") and b.get("identical")

        def sp(x, k):
            return cell(x.get(k + "_s")) + " / " + cell(mbs(f["size"], x[k + "_s"]) if x.get(k + "_s") else None,
                                                         "%.1f")
        rows.append([f["file"], "%.2f" % mb(f["size"]), sp(a, "precomp"), sp(b, "precomp"), sp(a, "decode"),
                     sp(b, "decode"), cell(b.get("precomp_rss_kib", 0) / 1024, "%.0f"),
                     cell(b.get("decode_rss_kib", 0) / 1024, "%.0f"), "yes" if ok else "**NO**"])
    md.append(table(["file", "MB", "precomp t1 s / MB/s", "precomp t%d s / MB/s" % tdef, "decode t1 s / MB/s",
                     "decode t%d s / MB/s" % tdef, "precomp RSS MiB", "decode RSS MiB", "identical"], rows) + "\n")

    sc = r["scaling"]
    if sc.get("rows"):
        size = sc["input"]["bytes"]
        md.append("## Thread scaling\n")
        md.append("One input of %.0f MB (%s), all methods, default chunk size (16 MiB: %d chunks).\n" % (
            mb(size), sc["input"]["made_of"], (size + (16 << 20) - 1) // (16 << 20)))
        if sc.get("skipped"):
            md.append("Not run: t%s (the machine has %d CPUs).\n" % (", t".join(map(str, sc["skipped"])), m["cpus"]))
        base = min(sc["rows"], key=lambda x: x["threads"])
        rows = []
        for x in sc["rows"]:
            if "precomp_s" not in x or "decode_s" not in x:
                rows.append([x["threads"], "failed", "", "", "", "", "", "", "", "", "**NO**"])
                continue
            k = x["threads"] / base["threads"]
            sp_p = base["precomp_s"] / x["precomp_s"]
            sp_d = base["decode_s"] / x["decode_s"]
            rows.append([x["threads"], "%.2f" % x["precomp_s"], "%.1f" % mbs(size, x["precomp_s"]), "%.2f" % sp_p,
                         "%.0f %%" % (100 * sp_p / k), "%.2f" % x["decode_s"], "%.1f" % mbs(size, x["decode_s"]),
                         "%.2f" % sp_d, "%.0f %%" % (100 * sp_d / k), "%.0f / %.0f" % (
                             x["precomp_rss_kib"] / 1024, x["decode_rss_kib"] / 1024),
                         "yes" if x.get("identical") else "**NO**"])
        md.append(table(["threads", "precomp s", "MB/s", "speedup", "efficiency", "decode s", "MB/s", "speedup",
                         "efficiency", "peak RSS MiB (precomp / decode)", "identical"], rows) + "\n")
        top = max((x for x in sc["rows"] if "precomp_s" in x), key=lambda x: x["threads"], default=None)
        if top:
            md.append("Speed targets: precomp ≥ %.0f MB/s on 16 threads: %.1f MB/s on %d threads (%s); "
                      "decode ≥ %.0f MB/s: %.1f MB/s (%s).\n" % (
                          PRECOMP_TARGET_MBS, mbs(size, top["precomp_s"]), top["threads"],
                          "met" if mbs(size, top["precomp_s"]) >= PRECOMP_TARGET_MBS else "not met",
                          DECODE_TARGET_MBS, mbs(size, top["decode_s"]),
                          "met" if mbs(size, top["decode_s"]) >= DECODE_TARGET_MBS else "not met"))
        if plot_threads(sc["rows"], size, outdir):
            md.append("![MB/s against threads](threads.png)\n")

    if micro:
        md.append("## Micro-benchmarks\n")
        md.append("Google Benchmark, `--benchmark_min_time=0.2`; MB/s = bytes_per_second / 10^6.\n")
        for name, m in micro:
            rows = []
            for b in m.get("benchmarks", []):
                if b.get("error_occurred"):
                    rows.append([b["name"], "**ERROR**", "", b.get("error_message", "")])
                    continue
                extra = ", ".join("%s=%.4g" % (k, v) for k, v in sorted(b.items())
                                  if k not in MICRO_STANDARD and isinstance(v, (int, float)))
                rows.append([b["name"], "%.3g %s" % (b["real_time"], b["time_unit"]),
                             cell(b["bytes_per_second"] / 1e6 if "bytes_per_second" in b else None, "%.1f"), extra])
            md.append("### %s\n" % name.replace("micro-", "").replace(".json", ""))
            md.append(table(["benchmark", "time", "MB/s", "counters"], rows) + "\n")
    for t in args.topic:
        name, _, path = t.partition("=")
        with open(path, errors="replace") as f:
            text = f.read()
        md.append("## bench/%s\n" % name)
        md.append("```\n" + text.rstrip() + "\n```\n")

    with open(args.out, "w") as f:
        f.write("\n".join(md))
    print(args.out)
    return 1 if r["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
