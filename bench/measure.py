#!/usr/bin/python3
"""Runs zarnu over every corpus file and records sizes, times and memory.

    bench/measure.py --zarnu EXE --corpus DIR --out results.json [options]

For each file: its size; the size after `xz -9 -T1` of the file, of zarnu's
output and of the fully decompressed contents (bench/expand.py, the
practical limit); `precomp` and `decode` wall time at t1 and at the
default thread count, and their peak memory (from /usr/bin/time -v). Then
thread scaling of one large input. Every container is decoded and compared
byte for byte with its input; any difference, or any failed run, is
reported loudly and makes the exit status 1 (the results are still
written, marked as failed).

The xz sizes of the inputs and their limits do not depend on zarnu, so they
are cached beside the corpus (xz-cache.json) and computed once.
"""

import argparse
import concurrent.futures
import hashlib
import filecmp
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import expand  # noqa: E402

XZ = ["xz", "-9", "-T1", "-c"]
failures = []


def fail(message):
    failures.append(message)
    print("\n*** FAILURE: " + message + " ***\n", file=sys.stderr, flush=True)


def xz_size_of_bytes(data):
    r = subprocess.run(XZ, input=data, stdout=subprocess.PIPE, check=True)
    return len(r.stdout)


def xz_size_of_file(path):
    with open(path, "rb") as f:
        r = subprocess.run(XZ, stdin=f, stdout=subprocess.PIPE, check=True)
    return len(r.stdout)


def input_sizes(path):
    """xz of the file, size of its expansion and xz of that."""
    with open(path, "rb") as f:
        data = f.read()
    plain = expand.expand(data)
    return {"xz": xz_size_of_bytes(data), "expanded": len(plain), "xz_expanded": xz_size_of_bytes(plain)}


def zarnu_methods(exe):
    """The method names the program's usage text lists (codecs that land
    later are picked up without changing this script)."""
    r = subprocess.run([exe, "precomp"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    text = r.stdout
    m = re.search(r"Methods:\n(.*?)\n\s*Parameters:", text, re.S)
    if not m:
        return "zlib,reflate,lz4,lz4hc,lzo1c,lzo1x,lzo2a,zstd"
    names = [n.strip() for n in m.group(1).replace("\n", ",").split(",")]
    return ",".join(n for n in names if n)


def timed(command):
    """Runs command under /usr/bin/time -v: (seconds, peak RSS in KiB)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        start = time.perf_counter()
        r = subprocess.run(["/usr/bin/time", "-v", "-o", t.name] + command,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        report = t.read()
    if r.returncode != 0:
        raise RuntimeError("%s exited with %d: %s" % (" ".join(command), r.returncode,
                                                      r.stderr.decode(errors="replace").strip()[-500:]))
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", report)
    return seconds, int(m.group(1)) if m else 0


def best_of(command, min_total=0.3, max_runs=5):
    """Short runs are repeated (up to max_runs, until min_total seconds) and
    the fastest is kept: one run of a small file is mostly start-up noise."""
    best, rss, total, runs = None, 0, 0.0, 0
    while runs < max_runs and (runs == 0 or total < min_total):
        s, r = timed(command)
        best = s if best is None else min(best, s)
        rss = max(rss, r)
        total += s
        runs += 1
    return best, rss


def round_trip(exe, methods, threads, src, container, back, label):
    """precomp then decode; the figures, and whether `back` equals `src`."""
    res = {}
    try:
        res["precomp_s"], res["precomp_rss_kib"] = best_of(
            [exe, "precomp:%s:t%d" % (methods, threads), src, container])
        res["container"] = os.path.getsize(container)
        res["decode_s"], res["decode_rss_kib"] = best_of([exe, "decode:t%d" % threads, container, back])
        res["identical"] = filecmp.cmp(src, back, shallow=False)
    except (RuntimeError, OSError) as e:
        res["identical"] = False
        res["error"] = str(e)
        fail("%s: %s" % (label, e))
        return res
    if not res["identical"]:
        fail("ROUND TRIP MISMATCH: %s: decode output differs from the input" % label)
    return res


def git_commit(root):
    try:
        return subprocess.run(["git", "-C", root, "describe", "--always", "--dirty"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout.strip()
    except OSError:
        return ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    ap.add_argument("--zarnu", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--work", help="scratch directory (default: a new one beside the corpus)")
    ap.add_argument("--threads", type=int, default=0, help="the 'default threads' column (0: zarnu's own default)")
    ap.add_argument("--scale-mb", type=int, default=256, help="size of the thread-scaling input in MiB (0: skip)")
    ap.add_argument("--scale-threads", default="1,2,4,8,16")
    ap.add_argument("--only", default="", help="regular expression: measure only matching files")
    args = ap.parse_args()

    exe = os.path.abspath(args.zarnu)
    corpus = os.path.abspath(args.corpus)
    cpus = os.cpu_count() or 1
    default_threads = args.threads or max(1, cpus // 2)  # zarnu's default: half the processors
    methods = zarnu_methods(exe)
    files = sorted(f for f in os.listdir(corpus)
                   if not f.startswith(".") and os.path.isfile(os.path.join(corpus, f))
                   and re.search(args.only, f))
    load_start = os.getloadavg()[0]
    work = args.work or tempfile.mkdtemp(prefix="run-", dir=os.path.dirname(corpus))
    os.makedirs(work, exist_ok=True)
    print("measure: %d files, methods %s, t1 and t%d, scratch %s" % (len(files), methods, default_threads, work),
          file=sys.stderr)

    # Sizes that do not depend on zarnu, cached by name, size and time, and
    # by the expansion code, so that a change of the limit's definition
    # measures again.
    cache_path = os.path.join(os.path.dirname(corpus), "xz-cache.json")
    with open(expand.__file__, "rb") as f:
        expand_version = hashlib.sha1(f.read()).hexdigest()[:12]
    try:
        with open(cache_path) as f:
            cache = json.load(f)
    except (OSError, ValueError):
        cache = {}

    def key(name):
        st = os.stat(os.path.join(corpus, name))
        return "%s|%s|%d|%d|%s" % (os.path.basename(corpus), name, st.st_size, int(st.st_mtime), expand_version)

    missing = [f for f in files if key(f) not in cache]
    if missing:
        print("measure: xz -9 of %d inputs and their expansions (cached for later runs)" % len(missing),
              file=sys.stderr)
        with concurrent.futures.ThreadPoolExecutor(max_workers=cpus) as pool:
            for name, sizes in zip(missing, pool.map(lambda n: input_sizes(os.path.join(corpus, n)), missing)):
                cache[key(name)] = sizes
        with open(cache_path + ".tmp", "w") as f:
            json.dump(cache, f, indent=1)
        os.replace(cache_path + ".tmp", cache_path)

    # Timed runs, one at a time on an otherwise idle machine.
    rows = []
    for name in files:
        src = os.path.join(corpus, name)
        row = {"file": name, "size": os.path.getsize(src)}
        row.update(cache[key(name)])
        for label, threads in (("t1", 1), ("tdef", default_threads)):
            container = os.path.join(work, name + "." + label + ".zrn")
            back = os.path.join(work, name + "." + label + ".back")
            row[label] = round_trip(exe, methods, threads, src, container, back, "%s at t%d" % (name, threads))
            for path in ([back, container] if label == "t1" else [back]):
                if os.path.exists(path):
                    os.remove(path)
        print("measure: %-28s %s" % (name, "ok" if row["t1"].get("identical") and row["tdef"].get("identical")
                                     else "FAILED"), file=sys.stderr, flush=True)
        rows.append(row)

    # xz of zarnu's outputs, in parallel once the timing is done.
    def zarnu_xz(row):
        path = os.path.join(work, row["file"] + ".tdef.zrn")
        if not os.path.exists(path):
            return None
        size = xz_size_of_file(path)
        os.remove(path)
        return size

    with concurrent.futures.ThreadPoolExecutor(max_workers=cpus) as pool:
        for row, size in zip(rows, pool.map(zarnu_xz, rows)):
            row["xz_zarnu"] = size

    # Thread scaling: the corpus files in turn, repeated up to the size.
    scaling = {"input": None, "rows": [], "skipped": []}
    if args.scale_mb > 0:
        big = os.path.join(work, "scale.in")
        target = args.scale_mb << 20
        written = 0
        with open(big, "wb") as out:
            while written < target and files:
                for name in files:
                    with open(os.path.join(corpus, name), "rb") as f:
                        data = f.read()[:target - written]
                    out.write(data)
                    written += len(data)
                    if written >= target:
                        break
        scaling["input"] = {"bytes": written, "made_of": "the corpus files in turn, repeated"}
        wanted = [int(t) for t in args.scale_threads.split(",") if t]
        counts = [t for t in wanted if t <= cpus]
        scaling["skipped"] = [t for t in wanted if t > cpus]
        if scaling["skipped"] and cpus not in counts:
            counts.append(cpus)
        for t in counts:
            print("measure: scaling input at t%d" % t, file=sys.stderr, flush=True)
            container = os.path.join(work, "scale.zrn")
            back = os.path.join(work, "scale.back")
            r = round_trip(exe, methods, t, big, container, back, "scaling input at t%d" % t)
            r["threads"] = t
            scaling["rows"].append(r)
            for p in (container, back):
                if os.path.exists(p):
                    os.remove(p)
        os.remove(big)

    result = {
        "date": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
        "machine": {"cpus": cpus, "cpu": cpu_model(), "memory_gib": memory_gib(), "kernel": platform.release(),
                    # Other work on the machine slows the runs and spoils the scaling figures.
                    "load_start": load_start, "load_end": os.getloadavg()[0]},
        "zarnu": {"exe": exe, "commit": git_commit(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                  "methods": methods, "default_threads": default_threads},
        "corpus": corpus,
        "files": rows,
        "scaling": scaling,
        "failures": failures,
    }
    with open(args.out + ".tmp", "w") as f:
        json.dump(result, f, indent=1)
    os.replace(args.out + ".tmp", args.out)
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("measure: %d FAILURE(S):\n  %s" % (len(failures), "\n  ".join(failures)), file=sys.stderr)
        return 1
    return 0


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def memory_gib():
    try:
        return round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2 ** 30, 1)
    except (ValueError, OSError):
        return None


if __name__ == "__main__":
    sys.exit(main())
