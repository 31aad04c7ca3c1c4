#!/usr/bin/python3
"""The quality study: VorlixBlur, VorlixInpaint and VorlixResize against the
peers Debian has here, on real photos, each method tuned the same way.

  study.py run      tune on one half of the photos, measure on the other half,
                    write docs/quality/results.csv and tuning.csv, and the
                    tuned calls into src/cli/suggested_calls.h
  study.py chains   from tuned.json's single calls, the searches for a chain
                    of two calls and for one finer pass (search_chains), into
                    docs/quality/chains.csv, tuned.json and suggested_calls.h
  study.py deep     (after run) VorlixBlur tuned at 16 bits (`--format rgbp16`)
                    where the 8-bit calls trail the peers, single calls and
                    chains of two, into docs/quality/deep.csv, tuned.json
                    ("vorlix16-guide") and suggested_calls.h's deep rows
                    (the calls --suggest prints for a deep clip)
  study.py deep-triple  (after deep) chains of three calls at 16 bits at
                    sigma 10 and 15, the 8-bit guide's call one more
                    candidate, into docs/quality/deep3.csv, tuned.json and
                    the deep rows
  study.py triple   (after deep-triple) the same at 8 bits, the 16-bit
                    guide's call one more candidate, into chains3.csv,
                    tuned.json and suggested_calls.h
  study.py ours     VorlixBlur's held-out rows of results.csv again, from
                    tuned.json, the peers' rows kept
  study.py measure  the held-out half again, from the tuned settings (tuned.json)
  study.py screen   which of VorlixBlur's integration knobs (da, dl, prec,
                    interp, fast) move PSNR, one at a time from the guide's
                    calls, into docs/quality/screen.csv
  study.py suggest  (after a rebuild) run `vorlix --suggest` on the held-out
                    pictures, restore each with the call it prints, add those
                    rows to results.csv
  study.py report   the plot (psnr.png) and the tables (table.md) from results.csv

Photos: 256x256 crops of the photos python3-skimage ships. Noise: Gaussian
at sigma 2 (the "clean" row of the table), 5, 10, 15, 25 and 35, film grain,
JPEG quality 20, all with fixed seeds. Each method is tuned by stages of
joint grids over its main knobs (each from the best point so far), then
coordinate passes over the rest, on the tune half (mean PSNR); its best
settings are then measured once on the held-out half. The peers' tuned
results are cached (peer_cache.json, see tune_peer), so a rerun retunes
only VorlixBlur unless a peer's inputs changed.
Every program runs on one processor (its own affinity mask, one thread), at
most QUALITY_PROCS (6) at a time; the time per frame is the run's wall time
less that of the same program only reading and writing the pictures.
"""
import csv
import hashlib
import inspect
import json
import math
import multiprocessing as mp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

os.environ["OMP_NUM_THREADS"] = "1"
import cv2  # noqa: E402
import numpy as np  # noqa: E402
import skimage  # noqa: E402
from skimage.metrics import structural_similarity  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QUALITY_BUILD", os.path.join(ROOT, "build"))
VORLIX = os.path.join(BUILD, "bin", "vorlix")
WORK = os.environ.get("QUALITY_WORK", os.path.join(BUILD, "quality"))
DOCS = os.path.join(ROOT, "docs", "quality")
TABLE_H = os.path.join(ROOT, "src", "cli", "suggested_calls.h")
PROCS = int(os.environ.get("QUALITY_PROCS", "6"))
SKDATA = os.path.join(os.path.dirname(skimage.__file__), "data")
CROP = 256

# name, file in skimage's data, crop origin (y, x), half
PHOTOS = [
    ("astronaut", "astronaut.png", (30, 140), "tune"),
    ("coffee", "coffee.png", (60, 180), "tune"),
    ("motorcycle", "motorcycle_left.png", (200, 300), "tune"),
    ("hubble", "hubble_deep_field.jpg", (300, 350), "tune"),
    ("chelsea", "chelsea.png", (20, 100), "heldout"),
    ("rocket", "rocket.jpg", (100, 200), "heldout"),
    ("camera", "camera.png", (40, 150), "heldout"),
    ("retina", "retina.jpg", (580, 580), "heldout"),
]
GAUSS = [2, 5, 10, 15, 25, 35]
CONDITIONS = [f"gauss{s}" for s in GAUSS] + ["grain", "jpeg20"]
HALVES = ("tune", "heldout")


def seed_of(*words):
    return int(hashlib.sha256("/".join(words).encode()).hexdigest()[:8], 16)


def load_photo(file, origin):
    img = cv2.imread(os.path.join(SKDATA, file), cv2.IMREAD_COLOR)  # BGR; grey photos as three equal planes
    y, x = origin
    crop = img[y:y + CROP, x:x + CROP]
    assert crop.shape == (CROP, CROP, 3), file
    return crop


def degrade(clean, cond, name):
    rng = np.random.default_rng(seed_of(name, cond))
    f = clean.astype(np.float64)
    if cond.startswith("gauss"):
        out = f + rng.normal(0, float(cond[5:]), f.shape)
    elif cond == "grain":
        # Grain: mostly shared by the three planes, a little over a pixel
        # wide, strongest in the midtones.
        def grain():
            g = cv2.GaussianBlur(rng.normal(0, 1, f.shape[:2]), (0, 0), 0.7)
            return g / g.std()
        mono = grain()
        lum = f.mean(axis=2) / 255.0
        amp = 16.0 * (0.35 + 0.65 * 4 * lum * (1 - lum))
        out = f + np.stack([amp * (0.8 * mono + 0.6 * grain()) for _ in range(3)], axis=2)
    elif cond == "jpeg20":
        ok, buf = cv2.imencode(".jpg", clean, [cv2.IMWRITE_JPEG_QUALITY, 20])
        return cv2.imdecode(buf, cv2.IMREAD_COLOR)
    else:
        raise ValueError(cond)
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def clean_path(half, i):
    return os.path.join(WORK, "clean", half, f"{i}.png")


def noisy_dir(cond, half):
    return os.path.join(WORK, "noisy", cond, half)


def prepare():
    for half in HALVES:
        photos = [p for p in PHOTOS if p[3] == half]
        os.makedirs(os.path.join(WORK, "clean", half), exist_ok=True)
        for i, (name, file, origin, _) in enumerate(photos):
            clean = load_photo(file, origin)
            cv2.imwrite(clean_path(half, i), clean)
            for cond in CONDITIONS:
                os.makedirs(noisy_dir(cond, half), exist_ok=True)
                cv2.imwrite(os.path.join(noisy_dir(cond, half), f"{i}.png"), degrade(clean, cond, name))
        # Damage for the inpainting rows: a logo box and thin scratches.
        for damage in ("logo", "scratch"):
            mask = np.zeros((CROP, CROP), np.uint8)
            if damage == "logo":
                mask[150:180, 160:200] = 255
            else:
                mask[:, 70:73] = 255
                mask[:, 181:183] = 255
                mask[96:98, :] = 255
            d = os.path.join(WORK, "damaged", damage, half)
            os.makedirs(d, exist_ok=True)
            cv2.imwrite(os.path.join(d, "mask.png"), np.dstack([mask] * 3))
            for i in range(len(photos)):
                img = cv2.imread(clean_path(half, i))
                img[mask > 0] = 255
                cv2.imwrite(os.path.join(d, f"{i}.png"), img)
        # Downscaled halves for the resize rows.
        d = os.path.join(WORK, "small", half)
        os.makedirs(d, exist_ok=True)
        for i in range(len(photos)):
            img = cv2.imread(clean_path(half, i))
            cv2.imwrite(os.path.join(d, f"{i}.png"), cv2.resize(img, (CROP // 2, CROP // 2), interpolation=cv2.INTER_AREA))


def count(half):
    return sum(1 for p in PHOTOS if p[3] == half)


# ---------------------------------------------------------------- workers

_cpu_counter = None


def _init_worker(counter, cpus):
    global _cpu_counter
    with counter.get_lock():
        k = counter.value
        counter.value += 1
    os.sched_setaffinity(0, {cpus[k % len(cpus)]})
    cv2.setNumThreads(1)


def run_timed(cmd):
    t = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    dt = time.perf_counter() - t
    if r.returncode != 0:
        raise RuntimeError(" ".join(cmd) + ": " + r.stderr[-400:])
    return dt, r.stdout


def read_png(path):
    img = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if img is None:
        raise RuntimeError("no output " + path)
    return img.astype(np.float64) / 257.0 if img.dtype == np.uint16 else img.astype(np.float64)


def gmic_command(method, prm):
    if method == "gmic-smooth":
        q = dict(SMOOTH_DEFAULTS, **prm)
        one = f"-smooth {prm['dt']},{prm['p']},{prm['a']},{prm['alpha']},{prm['sigma']},{q['dl']},{q['da']},{q['prec']}," \
              f"{q['interp']},{int(q['fast'])}"
        return f"-repeat {prm['iter']} {one} -done" if prm["iter"] > 1 else one
    if method == "gmic-nlmeans":
        return f"-nlmeans {prm['patch']},{prm['spatial']},{prm['tonal']}"
    if method == "gmic-denoise":
        return f"-denoise {prm['s']},{prm['r']},{prm['patch']},{prm['lookup']}"
    if method == "gmic-patchpca":
        return f"-denoise_patchpca {prm['strength']}"
    if method == "gmic-inpaint-pde":
        return ""
    raise ValueError(method)


def ffmpeg_graph(method, prm):
    if method == "ffmpeg-nlmeans":
        return f"[0]format=gbrp,nlmeans=s={prm['s']}:p={prm['p']}:r={prm['r']},format=rgb24[o]"
    if method == "ffmpeg-hqdn3d":
        # YUV 4:4:4 only: the conversion to it and back is part of the method.
        return f"[0]format=yuv444p,hqdn3d={prm['luma']}:{prm['chroma']},format=rgb24[o]"
    if method == "ffmpeg-bm3d":
        # Its sigma is not on the pixels' scale: tuned like every other knob.
        b = f"sigma={prm['sigma']}:group={prm['group']}"
        return f"[0]format=gbrp,split[a][b];[a]bm3d={b}[e];[b][e]bm3d={b}:estim=final:ref=1,format=rgb24[o]"
    if method == "ffmpeg-copy":
        return "[0]format=gbrp,format=rgb24[o]"
    raise ValueError(method)


# VorlixBlur's arguments in its signature's order, and the integration's
# defaults (the same in G'MIC's -smooth), which a call leaves out.
BLUR_KEYS = ["dt", "iter", "p", "a", "alpha", "sigma", "fast", "prec", "dl", "da", "interp"]
SMOOTH_DEFAULTS = dict(dl=0.8, da=30, prec=2, interp=0, fast=True)


def vorlix_call(method, prm):
    if method in ("vorlix", "vorlix16", "vorlix-chain") and any(k[-1] in "23" for k in prm):
        # Two or three calls, the second's knobs suffixed "2", the third's
        # "3"; written as a chain.
        calls = {}
        for k, v in prm.items():
            calls.setdefault(k[-1] if k[-1] in "23" else "1", {})[k.rstrip("23")] = v
        return ".".join(vorlix_call("vorlix", calls[n]) for n in sorted(calls))
    if method in ("vorlix", "vorlix16"):
        return "VorlixBlur(" + ", ".join(f"{k}={fmt(prm[k])}" for k in BLUR_KEYS
                                         if k in prm and not (k in SMOOTH_DEFAULTS and prm[k] == SMOOTH_DEFAULTS[k])) + ")"
    if method == "vorlix-inpaint":
        keys = ["init", "dt", "iter", "p", "a", "alpha", "sigma"]
        return 'VorlixInpaint(mask="MASK", ' + ", ".join(f"{k}={fmt(prm[k])}" for k in keys if k in prm) + ")"
    if method == "vorlix-resize":
        keys = ["dt", "iter", "p", "a", "alpha", "sigma"]
        return f"VorlixResize(width={CROP}, height={CROP}, " + ", ".join(f"{k}={fmt(prm[k])}" for k in keys if k in prm) + ")"
    raise ValueError(method)


def fmt(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, float):
        return f"{v:.4g}"
    return str(v)


def run_method(method, prm, in_dir, n, out_dir, mask=None):
    """Runs a method on in_dir/{0..n-1}.png; returns (outputs, seconds)."""
    ins = [os.path.join(in_dir, f"{i}.png") for i in range(n)]
    outs = [os.path.join(out_dir, f"{i}.png") for i in range(n)]
    if method.startswith("vorlix") or method == "vorlix-copy":
        cmd = [VORLIX, "-q", "--jobs", "1", "-i", os.path.join(in_dir, "%d.png"), "-o", os.path.join(out_dir, "%d.png")]
        if method == "vorlix16":
            cmd[2:2] = ["--format", "rgbp16"]
        if method != "vorlix-copy":
            call = prm["call"] if "call" in prm else vorlix_call(method, prm)
            cmd.append(call.replace("MASK", mask or ""))
        secs, _ = run_timed(cmd)
    elif method.startswith("gmic"):
        cmd = ["gmic", "-v", "-"] + ins
        if method == "gmic-inpaint-pde":
            cmd += [mask, "-channels[-1]", "0", "-ge[-1]", "128"]
            cmd += ["-inpaint_pde[0--2]", f"[-1],{prm['scales']}%,{prm['type']},{prm['iters']}", "-rm[-1]"]
        elif method != "gmic-copy":
            cmd += gmic_command(method, prm).split()
        cmd += ["-cut", "0,255", "-round"]
        for i, o in enumerate(outs):
            cmd += [f"-o[{i}]", o]
        secs, _ = run_timed(cmd)
    elif method.startswith("ffmpeg"):
        secs = 0.0
        for i, o in zip(ins, outs):
            cmd = ["ffmpeg", "-v", "error", "-y", "-threads", "1", "-filter_threads", "1", "-filter_complex_threads", "1",
                   "-i", i, "-filter_complex", ffmpeg_graph(method, prm), "-map", "[o]", "-update", "1", o]
            s, _ = run_timed(cmd)
            secs += s
    elif method.startswith("opencv"):
        secs = 0.0
        for i, o in zip(ins, outs):
            img = cv2.imread(i)
            t = time.perf_counter()
            if method == "opencv-nlm":
                res = cv2.fastNlMeansDenoisingColored(img, None, prm["h"], prm["hc"], 7, 21)
            elif method == "opencv-bilateral":
                res = img
                for _ in range(prm["n"]):
                    res = cv2.bilateralFilter(res, prm["d"], prm["sc"], prm["ss"])
            elif method == "opencv-inpaint":
                m = cv2.imread(mask, cv2.IMREAD_GRAYSCALE)
                res = cv2.inpaint(img, m, prm["radius"], cv2.INPAINT_NS if prm["kind"] == "ns" else cv2.INPAINT_TELEA)
            elif method == "opencv-resize":
                res = cv2.resize(img, (CROP, CROP), interpolation={"lanczos": cv2.INTER_LANCZOS4, "cubic": cv2.INTER_CUBIC}[prm["kind"]])
            elif method == "opencv-copy":
                res = img
            secs += time.perf_counter() - t
            cv2.imwrite(o, res)
    else:
        raise ValueError(method)
    return [read_png(o) for o in outs], secs


def evaluate(method, prm, in_dir, half, full=False, mask=None):
    """Mean PSNR (inside the mask when there is one) over a half; with full, also SSIM and seconds."""
    n = count(half)
    with tempfile.TemporaryDirectory(dir=WORK) as out_dir:
        try:
            outs, secs = run_method(method, prm, in_dir, n, out_dir, mask=mask)
        except RuntimeError as e:
            print("failed:", e, file=sys.stderr)
            return {"psnr": -1.0, "ssim": -1.0, "secs": float("nan"), "bias": 0.0}
    m = cv2.imread(mask, cv2.IMREAD_GRAYSCALE) > 0 if mask else None
    psnrs, ssims, bias = [], [], []
    for i, out in enumerate(outs):
        ref = cv2.imread(clean_path(half, i)).astype(np.float64)
        diff = (out - ref)[m] if m is not None else out - ref
        mse = max(np.mean(diff ** 2), 1e-10)
        psnrs.append(10 * math.log10(255.0 ** 2 / mse))
        bias.append(float(np.mean(out - ref)))
        if full:
            ssims.append(structural_similarity(ref, out, channel_axis=2, data_range=255))
    return {"psnr": float(np.mean(psnrs)), "ssim": float(np.mean(ssims)) if ssims else float("nan"),
            "secs": secs / n, "bias": float(np.mean(bias))}


def null_seconds(family, in_dir, half):
    """Per frame: the program only reading and writing the pictures."""
    n = count(half)
    best = float("inf")
    for _ in range(3):
        with tempfile.TemporaryDirectory(dir=WORK) as out_dir:
            best = min(best, run_method(family + "-copy", {}, in_dir, n, out_dir)[1] / n)
    return best


# ---------------------------------------------------------------- tuning

# Per method: the candidates of each knob, the starting point, the knobs
# searched jointly first (the coarse grid), and the knobs refined after.
SPACES = {
    # For each number of passes: the strength, then the geometry (alpha,
    # sigma) jointly, the strength again; from the best of those sharpness
    # and anisotropy jointly, the strength, and a coordinate round over all,
    # the integration's angular step included. Of the integration's knobs,
    # da=15 and interp=2 moved PSNR most on the screen, by under 0.1 dB; dl,
    # prec and fast=false did not help. interp=2 takes five times as long a
    # frame, so it stays out of the guide's calls.
    "vorlix": dict(
        knobs=dict(dt=[5, 7, 10, 15, 20, 30, 40, 55, 75, 100, 135, 180, 240], iter=[1, 2, 3, 4, 5],
                   p=[0.3, 0.5, 0.7, 0.9, 1.2], a=[0.1, 0.2, 0.3, 0.45, 0.55, 0.8, 1.0],
                   alpha=[0.1, 0.15, 0.2, 0.3, 0.4, 0.6, 0.8], sigma=[0.5, 0.8, 1.1, 1.4, 1.7, 2.0], da=[15, 20, 30]),
        start=dict(dt=40, iter=1, p=0.7, a=0.3, alpha=0.6, sigma=1.1, da=30),
        starts=[dict(iter=n) for n in (1, 2, 3, 4, 5)], stages=[["dt"], ["alpha", "sigma"], ["dt"]],
        after=[["p", "a"], ["dt"]], rounds=1, fine="dt", fixed=("a", "da")),
    # The same algorithm: the same search.
    "gmic-smooth": None,
    "gmic-nlmeans": dict(
        knobs=dict(patch=[1, 2, 3, 4], spatial=[2, 3, 4, 6], tonal=[3, 5, 8, 12, 17, 24, 34, 48, 68, 96]),
        start=dict(patch=2, spatial=4, tonal=10), stages=[["tonal"], ["tonal", "patch"], ["tonal", "spatial"]], fixed=("patch", "spatial")),
    "gmic-denoise": dict(
        knobs=dict(s=[1, 2, 4, 6, 10], r=[1, 2, 3, 5, 8, 12, 17, 24, 34, 48, 68, 96], patch=[3, 5, 7], lookup=[4, 6]),
        start=dict(s=4, r=10, patch=5, lookup=6), stages=[["r"], ["r", "s"]], fixed=("patch", "lookup")),
    "gmic-patchpca": dict(knobs=dict(strength=[0.8, 1.2, 1.8, 2.6, 3.6]), start=dict(strength=1.8), joint=["strength"], rounds=0,
                          fixed=("strength",)),
    "ffmpeg-nlmeans": dict(
        knobs=dict(s=[1, 1.5, 2, 3, 4, 5, 6, 8, 10, 13, 17, 22, 30], p=[3, 5, 7, 9], r=[9, 15, 21]),
        start=dict(s=10, p=7, r=15), stages=[["s"], ["s", "p"]], rounds=1, fixed=("s", "p", "r")),
    "ffmpeg-bm3d": dict(
        knobs=dict(sigma=[5, 10, 15, 20, 30, 40, 60, 80, 110, 150, 200, 280], group=[1]),
        start=dict(sigma=30, group=1), joint=["sigma"], rounds=0, fixed=("group",)),
    "ffmpeg-hqdn3d": dict(
        knobs=dict(luma=[0.5, 1, 2, 3, 4, 6, 8, 11, 15, 20, 28, 40, 56, 80], chroma=[0.5, 1, 2, 3, 4, 6, 8, 11, 15, 20, 28, 40, 56, 80]),
        start=dict(luma=4, chroma=3), stages=[["luma"], ["luma", "chroma"]]),
    "opencv-nlm": dict(
        knobs=dict(h=[1, 2, 3, 4, 5, 7, 9, 12, 15, 20, 26, 34, 45], hc=[1, 2, 3, 4, 5, 7, 9, 12, 15, 20, 26, 34, 45]),
        start=dict(h=10, hc=10), stages=[["h"], ["h", "hc"]]),
    "opencv-bilateral": dict(
        knobs=dict(n=[1, 2, 3, 4], d=[5, 7, 9], sc=[5, 10, 15, 20, 30, 40, 60, 80, 110], ss=[1, 2, 3, 5, 8]),
        start=dict(n=1, d=9, sc=20, ss=3), stages=[["sc"], ["sc", "ss"], ["sc", "n"]], fixed=("d", "n")),
}
SPACES["gmic-smooth"] = SPACES["vorlix"]
DENOISERS = list(SPACES)
LABELS = {
    "vorlix": "VorlixBlur, best call", "vorlix-suggest": "VorlixBlur, --suggest's call", "vorlix16-suggest": "VorlixBlur, --suggest's call at 16 bits",
    "vorlix-defaults": "VorlixBlur()", "vorlix-single": "VorlixBlur, best single call", "vorlix16": "VorlixBlur, 8-bit guide's call at 16 bits",
    "vorlix16-guide": "VorlixBlur, 16-bit guide's call at 16 bits",
    "gmic-smooth": "G'MIC -smooth", "gmic-nlmeans": "G'MIC -nlmeans", "gmic-denoise": "G'MIC -denoise",
    "gmic-patchpca": "G'MIC -denoise_patchpca", "ffmpeg-nlmeans": "ffmpeg nlmeans", "ffmpeg-bm3d": "ffmpeg bm3d",
    "ffmpeg-hqdn3d": "ffmpeg hqdn3d", "opencv-nlm": "OpenCV NLM", "opencv-bilateral": "iterated bilateral (OpenCV)",
}


class Tuner:
    def __init__(self, pool, method, in_dir, space, mask=None, log=None):
        self.pool, self.method, self.in_dir, self.space, self.mask = pool, method, in_dir, space, mask
        self.seen = {}
        self.log = log

    def scores(self, candidates):
        todo = [c for c in candidates if key(c) not in self.seen]
        jobs = [(c, self.pool.apply_async(evaluate, (self.method, c, self.in_dir, "tune", False, self.mask))) for c in todo]
        for c, j in jobs:
            self.seen[key(c)] = (j.get()["psnr"], c)
            if self.log is not None:
                self.log.append((self.method, self.in_dir, c, self.seen[key(c)][0]))
        return [self.seen[key(c)][0] for c in candidates]

    def best(self, within=None):
        """The best point tried, or the best of those that hold the values in `within`."""
        tried = [t for t in self.seen.values() if all(t[1].get(k) == v for k, v in (within or {}).items())]
        return max(tried, key=lambda t: t[0])

    def stages(self, point, stages, within=None):
        # Each stage a joint grid over its knobs, from the best point so far.
        for stage in stages:
            grid = [dict(point)]
            for k in stage:
                grid = [dict(g, **{k: v}) for g in grid for v in self.space["knobs"][k]]
            self.scores(grid)
            point = dict(self.best(within)[1])
        return point

    def run(self):
        knobs = self.space["knobs"]
        # From each start (a space may start once per pass count) its own
        # stages, held to that start's values; then the rest from the best.
        for start in self.space.get("starts", [{}]):
            self.stages(dict(self.space["start"], **start), self.space.get("stages", [self.space.get("joint", [])]), start)
        point = self.stages(dict(self.best()[1]), self.space.get("after", []))
        for _ in range(self.space.get("rounds", 2)):
            for k in knobs:
                if len(knobs[k]) < 2:
                    continue
                cands = [dict(point, **{k: v}) for v in knobs[k]]
                self.scores(cands)
                point = dict(self.best()[1])
        # A best value at the end of its list: a few more steps beyond it,
        # while they gain.
        fixed = self.space.get("fixed", ())
        for k, values in knobs.items():
            if k in fixed or len(values) < 2:
                continue
            for edge, factor in ((values[-1], 1.4), (values[0], 1 / 1.4)):
                while point[k] == edge and edge > 0:
                    v = edge * factor
                    v = max(1, round(v)) if isinstance(edge, int) else round(v, 2)
                    if v == edge:
                        break
                    before = self.best()[0]
                    self.scores([dict(point, **{k: v})])
                    if self.best()[0] <= before:
                        break
                    point, edge = dict(self.best()[1]), v
        fine = self.space.get("fine")
        if fine:
            self.scores([dict(point, **{fine: round(point[fine] * f, 1)}) for f in (0.8, 0.9, 1.1, 1.25)])
        return self.best()


# ---------------------------------------------------------------- the peers' cache

# A peer's tuned result (its best settings and every setting tried) is kept
# in docs/quality/peer_cache.json under a key made of the peer, its search
# space, the search itself (the Tuner and evaluate, the peer's command line),
# the Debian version of the program it runs, and the bytes of the tune
# half's clean and degraded pictures: a rerun after a VorlixBlur change does
# not retune the peers, and any change that could move their result does.
PEER_CACHE = os.path.join(DOCS, "peer_cache.json")
_cache_lock = threading.Lock()
_used_keys = set()
PACKAGE = {"gmic": "gmic", "ffmpeg": "ffmpeg", "opencv": "python3-opencv"}


def package_version(family):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", PACKAGE[family]], capture_output=True, text=True).stdout


def peer_key(method, space, in_dir):
    family = method.split("-")[0]
    code = inspect.getsource(Tuner) + inspect.getsource(evaluate) + \
        inspect.getsource({"gmic": gmic_command, "ffmpeg": ffmpeg_graph, "opencv": run_method}[family])
    h = hashlib.sha256(json.dumps({"method": method, "space": space, "code": code, "version": package_version(family)},
                                  sort_keys=True).encode())
    for i in range(count("tune")):
        for path in (clean_path("tune", i), os.path.join(in_dir, f"{i}.png")):
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


def read_peer_cache():
    if not os.path.exists(PEER_CACHE):
        return {}
    with open(PEER_CACHE) as f:
        return json.load(f)


def tune_peer(pool, method, cond, log):
    """A peer's tuned (score, settings) for a condition, from the cache when its key is there."""
    d = noisy_dir(cond, "tune")
    k = peer_key(method, SPACES[method], d)
    with _cache_lock:
        _used_keys.add(k)
    hit = read_peer_cache().get(k)
    if hit is None:
        t = Tuner(pool, method, d, SPACES[method])
        score, prm = t.run()
        hit = {"method": method, "condition": cond, "score": score, "settings": prm,
               "tried": [[c, v] for v, c in t.seen.values()]}
        with _cache_lock:
            cache = read_peer_cache()
            cache[k] = hit
            with open(PEER_CACHE + ".tmp", "w") as f:
                json.dump(cache, f, indent=0, sort_keys=True)
            os.replace(PEER_CACHE + ".tmp", PEER_CACHE)
    with _cache_lock:
        log.extend((method, d, c, v) for c, v in hit["tried"])
    return hit["score"], hit["settings"]


def prune_peer_cache():
    """Keeps only the entries this run used: a stale key would never match again."""
    cache = {k: v for k, v in read_peer_cache().items() if k in _used_keys}
    with open(PEER_CACHE, "w") as f:
        json.dump(cache, f, indent=0, sort_keys=True)


def key(prm):
    return tuple(sorted(prm.items()))


def describe(method, prm):
    if method.startswith("vorlix"):
        return prm.get("call") or vorlix_call(method, prm)
    return " ".join(f"{k}={fmt(v)}" for k, v in prm.items())


# The kind of noise each condition is, as `vorlix --suggest` tells it
# (media::NoiseKind), and the level its row is tuned for: 0 for a kind's
# only row.
TABLE_KINDS = {**{f"gauss{s}": ("gaussian", s) for s in GAUSS}, "grain": ("grain", 0), "jpeg20": ("blocks", 0)}


def write_table_header(best_calls, deep=False):
    """best_calls: (condition, call), in the table's order; with deep, the
    rows for a clip deeper than 8 bits."""
    text = open(TABLE_H).read()
    rows = "".join(f'    {{Kind::{TABLE_KINDS[cond][0]}, {TABLE_KINDS[cond][1]}, "{c}"}},\n' for cond, c in best_calls)
    which = "deep rows" if deep else "study rows"
    text = re.sub(rf"(// {which}: begin\n).*?(    // {which}: end)", lambda m: m.group(1) + rows + m.group(2), text, flags=re.S)
    open(TABLE_H, "w").write(text)


RESULT_FIELDS = ["section", "condition", "method", "label", "settings", "psnr", "ssim", "sec_per_frame", "mean_bias"]


def result_row(section, cond, method, label, settings, r, secs):
    return {"section": section, "condition": cond, "method": method, "label": label, "settings": settings,
            "psnr": f"{r['psnr']:.2f}", "ssim": f"{r['ssim']:.4f}" if not math.isnan(r["ssim"]) else "",
            "sec_per_frame": f"{secs:.4f}" if secs == secs else "", "mean_bias": f"{r['bias']:.2f}"}


def write_csv(path, fields, rows):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        w.writerows(rows)


def read_results():
    with open(os.path.join(DOCS, "results.csv")) as f:
        return list(csv.DictReader(f))


def pool_of(n):
    cpus = sorted(os.sched_getaffinity(0))[-n:]
    return mp.get_context("fork").Pool(n, initializer=_init_worker, initargs=(mp.Value("i", 0), cpus))


def measure(pool, section, cond, method, prm, in_dir, nulls, mask=None, label=None):
    r = pool.apply_async(evaluate, (method, prm, in_dir, "heldout", True, mask)).get()
    fam = method.split("-")[0].rstrip("16")
    secs = r["secs"] - nulls[(fam, in_dir)] if r["secs"] == r["secs"] else float("nan")
    return result_row(section, cond, method, label or LABELS.get(method, method), describe(method, prm), r, max(secs, 0.0))


def study_run():
    started = time.time()
    os.makedirs(DOCS, exist_ok=True)
    if os.path.isdir(WORK):
        shutil.rmtree(WORK)
    os.makedirs(WORK)
    prepare()
    pool = pool_of(PROCS)
    log = []
    jobs = []
    with ThreadPoolExecutor(max_workers=96) as threads:
        for cond in CONDITIONS:
            for method in DENOISERS:
                if method == "vorlix":
                    t = Tuner(pool, method, noisy_dir(cond, "tune"), SPACES[method], log=log)
                    jobs.append(("denoise", cond, method, None, threads.submit(t.run)))
                else:
                    jobs.append(("denoise", cond, method, None, threads.submit(tune_peer, pool, method, cond, log)))
        inpaint_space = dict(knobs=dict(init=[2, 4], iter=[1, 2, 4, 8, 16], dt=[10, 20, 40, 80, 160]),
                             start=dict(init=4, iter=1, dt=20), joint=["init", "iter", "dt"], rounds=0, fixed=("init",))
        for damage in ("logo", "scratch"):
            d = os.path.join(WORK, "damaged", damage, "tune")
            t = Tuner(pool, "vorlix-inpaint", d, inpaint_space, mask=os.path.join(d, "mask.png"), log=log)
            jobs.append(("inpaint", damage, "vorlix-inpaint", None, threads.submit(t.run)))
        resize_space = dict(knobs=dict(dt=[5, 10, 20, 40, 80], iter=[1, 2, 4], p=[0.2], a=[0.9], alpha=[0.1], sigma=[1.5]),
                            start=dict(dt=20, iter=1, p=0.2, a=0.9, alpha=0.1, sigma=1.5), joint=["iter", "dt"], rounds=0)
        t = Tuner(pool, "vorlix-resize", os.path.join(WORK, "small", "tune"), resize_space, log=log)
        jobs.append(("resize", "2x", "vorlix-resize", None, threads.submit(t.run)))
        best = {}
        for section, cond, method, _, fut in jobs:
            score, prm = fut.result()
            best[(section, cond, method)] = prm
            print(f"{time.time() - started:7.0f}s tuned {section} {cond} {method}: {score:.2f} {describe(method, prm)}", flush=True)

    prune_peer_cache()
    write_csv(os.path.join(DOCS, "tuning.csv"), ["method", "condition", "settings", "tune_psnr"],
              [{"method": m, "condition": os.path.relpath(d, WORK), "settings": describe(m, c), "tune_psnr": f"{s:.3f}"}
               for m, d, c, s in log])
    singles = {c: best[("denoise", c, "vorlix")] for c in CONDITIONS}
    calls, rows, chain_log = search_chains(pool, singles)
    write_chains(rows, chain_log)
    write_guide([{"section": k[0], "condition": k[1], "method": k[2], "settings": v} for k, v in best.items()], singles, calls)
    pool.close()
    study_measure()
    print(f"study took {time.time() - started:.0f} s", flush=True)


# ---------------------------------------------------------------- chains and single passes

# At each Gaussian level, two more searches from the best single call, on the
# tune half: a chain of two calls (each pass its own strength and geometry:
# a strong first pass then a light one, a mild anisotropy then a stronger
# one), and one pass with a finer integration (`dl`, `da`), since each 8-bit
# pass truncates (about half a level darker a pass). Each search's best is
# measured held out at 8 and 16 bits; it replaces the guide's call only
# where it gains at least CHAIN_GAIN dB held out.
CHAIN_CONDITIONS = ["gauss5", "gauss10", "gauss15", "gauss25", "gauss35"]
CHAIN_GAIN = 0.1
PASS_KEYS = ("dt", "p", "a", "alpha", "sigma", "da")


def chain_space(single, first, deep=False):
    """From the guide's call split into its passes ("split") or from a light,
    nearly isotropic first pass over a much smoothed geometry before the
    guide's own call ("mild")."""
    kn = SPACES["vorlix"]["knobs"]
    one = {k: single[k] for k in PASS_KEYS if k in single}
    start = dict(one, iter=1, **{k + "2": v for k, v in one.items()}, iter2=max(1, single["iter"] - 1))
    if first == "mild":
        start.update(dt=7, p=0.9, a=0.1, alpha=0.1, sigma=2.8, iter2=single["iter"])
    knobs = {"iter": [1], "iter2": [1, 2, 3], "da": [start.get("da", 30)], "da2": [start.get("da", 30)]}
    for k in ("dt", "p", "a", "alpha", "sigma"):
        knobs[k] = knobs[k + "2"] = kn[k]
    knobs["dt"] = [2, 3] + kn["dt"]
    knobs["sigma"] = kn["sigma"] + [2.8, 4.0]
    stages = [["dt", "dt2"], ["alpha", "sigma"], ["alpha2", "sigma2"], ["p", "a"], ["p2", "a2"], ["dt", "dt2"]]
    if deep:
        # A 16-bit run costs more: each strength alone.
        stages = [["dt"], ["dt2"], ["alpha", "sigma"], ["alpha2", "sigma2"], ["p", "a"], ["p2", "a2"], ["dt"], ["dt2"]]
    return dict(knobs=knobs, start=start, stages=stages, rounds=1, fine="dt", fixed=("a", "a2", "iter", "iter2", "da", "da2"))


def one_pass_space(single):
    kn = SPACES["vorlix"]["knobs"]
    start = dict({k: single[k] for k in PASS_KEYS if k in single}, iter=1, dl=0.8, da=single.get("da", 30))
    start["dt"] = single["dt"] * single["iter"]
    knobs = dict(kn, iter=[1], dt=kn["dt"] + [320, 420], dl=[0.3, 0.4, 0.5, 0.65, 0.8], da=[8, 10, 15, 20, 30])
    return dict(knobs=knobs, start=start, stages=[["dt"], ["dl", "da"], ["dt"], ["alpha", "sigma"], ["p", "a"], ["dt"]],
                rounds=1, fine="dt", fixed=("a", "iter", "dl", "da"))


def search_chains(pool, singles, deep=False, guide8=None, conditions=CHAIN_CONDITIONS):
    """singles: condition -> the single call's settings. Returns (condition -> the
    guide's call, rows of docs/quality/chains.csv, the settings tried). With
    deep, all of it at 16 bits (deep.csv): the chains searched and compared
    on the float path, and at every condition the 8-bit guide's call
    (guide8) one more candidate."""
    log = []
    searches = {}
    single_method, chain_method = ("vorlix16", "vorlix16") if deep else ("vorlix", "vorlix-chain")
    with ThreadPoolExecutor(max_workers=3 * len(conditions)) as threads:
        for cond in conditions:
            d = noisy_dir(cond, "tune")
            todo = [("chain, split", chain_method, chain_space(singles[cond], "split", deep)),
                    ("chain, mild", chain_method, chain_space(singles[cond], "mild", deep))]
            if not deep:
                # A finer integration is for the 8-bit path's rounding.
                todo.append(("one pass", "vorlix", one_pass_space(singles[cond])))
            for what, method, space in todo:
                t = Tuner(pool, method, d, space, log=log)
                searches[(cond, what)] = (method, threads.submit(t.run))
        found = {}
        for k, (m, f) in searches.items():
            found[k] = (m, f.result())
            print(f"searched {k[0]} {k[1]}: {found[k][1][0]:.3f} {vorlix_call(m, found[k][1][1])}", flush=True)
    # Of the two chain searches, the better on the tune half.
    for cond in conditions:
        split, mild = found.pop((cond, "chain, split")), found.pop((cond, "chain, mild"))
        found[(cond, "chain")] = max(split, mild, key=lambda f: f[1][0])
    calls = {c: vorlix_call("vorlix", prm) for c, prm in singles.items()}
    rows = []
    for cond in conditions:
        d = noisy_dir(cond, "tune")
        single = singles[cond]
        cands = [("guide's single call" if not deep else "single call at 16 bits", single_method, single,
                  pool.apply_async(evaluate, (single_method, single, d, "tune")).get()["psnr"])]
        cands += [(what, m, prm, score) for (c, what), (m, (score, prm)) in found.items() if c == cond]
        if deep and guide8[cond] != vorlix_call("vorlix", single):
            prm = {"call": guide8[cond]}
            cands.append(("the 8-bit guide's call", "vorlix16", prm, pool.apply_async(evaluate, ("vorlix16", prm, d, "tune")).get()["psnr"]))
        out = []
        for what, m, prm, score in cands:
            call = prm.get("call") or vorlix_call(m, prm)
            r8 = pool.apply_async(evaluate, ("vorlix", {"call": call}, noisy_dir(cond, "heldout"), "heldout")).get()
            r16 = pool.apply_async(evaluate, ("vorlix16", {"call": call}, noisy_dir(cond, "heldout"), "heldout")).get()
            r = r16 if deep else r8
            out.append(dict(condition=cond, candidate=what, call=call, tune_psnr=f"{score:.3f}",
                            heldout_psnr=f"{r8['psnr']:.2f}", heldout_bias=f"{r['bias']:.2f}", heldout16_psnr=f"{r16['psnr']:.2f}",
                            gain=f"{r['psnr'] - out[0]['_psnr']:.3f}" if out else "", kept="", _psnr=r["psnr"], _tune=score))
        # Of those that gain enough held out, the best on the tune half.
        gains = [r for r in out[1:] if r["_psnr"] - out[0]["_psnr"] >= CHAIN_GAIN]
        keep = max(gains, key=lambda r: r["_tune"]) if gains else out[0]
        keep["kept"] = "yes"
        calls[cond] = keep["call"]
        rows += [{k: v for k, v in r.items() if not k.startswith("_")} for r in out]
    return calls, rows, log


def write_chains(rows, log, name="chains"):
    write_csv(os.path.join(DOCS, name + ".csv"), ["condition", "candidate", "call", "tune_psnr", "heldout_psnr", "heldout_bias",
                                                  "heldout16_psnr", "gain", "kept"], rows)
    write_csv(os.path.join(DOCS, name + "_tuning.csv"), ["method", "condition", "settings", "tune_psnr"],
              [{"method": m, "condition": os.path.relpath(d, WORK), "settings": describe(m, c), "tune_psnr": f"{s:.3f}"}
               for m, d, c, s in log])


def study_chains():
    """The chain and one-pass searches alone, from tuned.json's single calls:
    rewrites tuned.json's guide calls, chains.csv and suggested_calls.h."""
    prepare()
    path = os.path.join(DOCS, "tuned.json")
    with open(path) as f:
        tuned = json.load(f)
    singles = {r["condition"]: r["settings"] for r in tuned if r["method"] == "vorlix"}
    singles.update({r["condition"]: r["settings"] for r in tuned if r["method"] == "vorlix-single"})
    pool = pool_of(PROCS)
    calls, rows, log = search_chains(pool, singles)
    pool.close()
    write_chains(rows, log)
    write_guide(tuned, singles, calls)


def passes_of(call):
    """A call or a chain as written, as each call's settings."""
    out = []
    for args in re.findall(r"VorlixBlur\(([^)]*)\)", call):
        prm = {}
        for kv in args.split(", "):
            k, v = kv.split("=")
            prm[k] = v == "true" if v in ("true", "false") else (int(v) if k == "iter" else float(v))
        out.append(prm)
    return out


# ---------------------------------------------------------------- three calls

# Where two calls trailed the peers (sigma 10 and 15), a chain of three
# one-pass calls, each its own strength and geometry, searched on the tune
# half from the guide's call split into its passes with a light third one
# ("light"), from a light, nearly isotropic pass over a much smoothed
# geometry before them ("mild"), and from one strong pass then two light
# ones ("strong"); the best on the tune half is kept where it gains at
# least CHAIN_GAIN dB held out, as the chains of two are.
TRIPLE_CONDITIONS = ["gauss10", "gauss15"]
TRIPLE_STARTS = ("light", "mild", "strong")


def triple_space(guide_call, start):
    kn = SPACES["vorlix"]["knobs"]
    passes = [dict(p, iter=1) for p in passes_of(guide_call) for _ in range(p.get("iter", 1))]
    da = passes[-1].get("da", 30)
    if start == "light":
        passes = passes[:2] + [dict(passes[-1], dt=round(0.3 * passes[-1]["dt"], 1))]
    elif start == "mild":
        passes = [dict(passes[0], dt=7, p=0.9, a=0.1, alpha=0.1, sigma=2.8)] + passes[:2]
    else:
        total = sum(p["dt"] for p in passes)
        passes = [dict(passes[-1], dt=round(f * total, 1)) for f in (0.7, 0.2, 0.2)]
    start_prm, knobs = {}, {}
    for i, one in enumerate(passes):
        sfx = "" if i == 0 else str(i + 1)
        start_prm.update({k + sfx: one[k] for k in PASS_KEYS if k in one}, **{"iter" + sfx: 1, "da" + sfx: da})
        knobs.update({"dt" + sfx: [2, 3] + kn["dt"], "p" + sfx: kn["p"], "a" + sfx: kn["a"], "alpha" + sfx: kn["alpha"],
                      "sigma" + sfx: kn["sigma"] + [2.8], "iter" + sfx: [1], "da" + sfx: [da]})
    return dict(knobs=knobs, start=start_prm,
                # The first two calls start near their best: the third's
                # knobs first, then each strength again.
                stages=[["dt3"], ["dt2"], ["dt3"], ["alpha3", "sigma3"], ["p3", "a3"], ["dt"], ["dt2"]],
                rounds=1, fine="dt", fixed=tuple(k for k in knobs if k.rstrip("23") in ("a", "iter", "da")))


def read_tuned():
    with open(os.path.join(DOCS, "tuned.json")) as f:
        return json.load(f)


def guide_calls(tuned, method="vorlix"):
    return {r["condition"]: describe("vorlix", r["settings"]) for r in tuned if r["method"] == method}


def study_triple(deep=False):
    """Chains of three calls at TRIPLE_CONDITIONS, from tuned.json's guide
    calls (with deep, the 16-bit guide's, searched and compared at 16 bits):
    docs/quality/chains3.csv (deep3.csv), and the guide's calls where kept.
    The other depth's guide call is one more candidate, kept by the same
    rule: a call found on the tune half at 16 bits may do better at 8 too."""
    prepare()
    tuned = read_tuned()
    mine, other = ("vorlix16-guide", "vorlix") if deep else ("vorlix", "vorlix16-guide")
    method, chain_method = ("vorlix16", "vorlix16") if deep else ("vorlix", "vorlix-chain")
    guide, others = guide_calls(tuned, mine), guide_calls(tuned, other)
    pool = pool_of(PROCS)
    log = []
    # At 8 bits the searches start from the 16-bit guide's call as well.
    seeds = {c: [("", guide[c])] + ([(" from the 16-bit guide's", others[c])] if not deep and others.get(c, guide[c]) != guide[c] else [])
             for c in TRIPLE_CONDITIONS}
    with ThreadPoolExecutor(max_workers=2 * len(TRIPLE_STARTS) * len(TRIPLE_CONDITIONS)) as threads:
        futs = {(c, w + sfx): threads.submit(Tuner(pool, chain_method, noisy_dir(c, "tune"), triple_space(seed, w), log=log).run)
                for c in TRIPLE_CONDITIONS for sfx, seed in seeds[c] for w in TRIPLE_STARTS}
        found = {k: f.result() for k, f in futs.items()}
    for (c, w), (score, prm) in found.items():
        print(f"searched {c} three calls, {w}: {score:.3f} {vorlix_call(chain_method, prm)}", flush=True)
    rows = []
    # Read again: another search may have written it meanwhile.
    tuned = read_tuned()
    for cond in TRIPLE_CONDITIONS:
        score, prm = max((f for (c, _), f in found.items() if c == cond), key=lambda f: f[0])

        def tune_psnr(call):
            return pool.apply_async(evaluate, (method, {"call": call}, noisy_dir(cond, "tune"), "tune")).get()["psnr"]
        cands = [("the guide's call", guide[cond], tune_psnr(guide[cond])), ("three calls", vorlix_call(chain_method, prm), score)]
        if others.get(cond, guide[cond]) != guide[cond]:
            cands.append(("the 8-bit guide's call" if deep else "the 16-bit guide's call", others[cond], tune_psnr(others[cond])))
        out = []
        for what, call, t in cands:
            r8 = pool.apply_async(evaluate, ("vorlix", {"call": call}, noisy_dir(cond, "heldout"), "heldout")).get()
            r16 = pool.apply_async(evaluate, ("vorlix16", {"call": call}, noisy_dir(cond, "heldout"), "heldout")).get()
            r = r16 if deep else r8
            out.append(dict(condition=cond, candidate=what, call=call, tune_psnr=f"{t:.3f}", heldout_psnr=f"{r8['psnr']:.2f}",
                            heldout_bias=f"{r['bias']:.2f}", heldout16_psnr=f"{r16['psnr']:.2f}",
                            gain=f"{r['psnr'] - out[0]['_psnr']:.3f}" if out else "", kept="", _psnr=r["psnr"], _tune=t))
        # Of those that gain enough held out, the best on the tune half.
        gains = [r for r in out[1:] if r["_psnr"] - out[0]["_psnr"] >= CHAIN_GAIN]
        keep = max(gains, key=lambda r: r["_tune"]) if gains else out[0]
        keep["kept"] = "yes"
        if keep is not out[0]:
            singles = {r["condition"] for r in tuned if r["method"] == "vorlix-single"}
            for r in tuned:
                if r["method"] == mine and r["condition"] == cond:
                    if not deep and cond not in singles:
                        tuned.append(dict(r, method="vorlix-single"))
                    r["settings"] = {"call": keep["call"]}
        rows += [{k: v for k, v in r.items() if not k.startswith("_")} for r in out]
    pool.close()
    write_chains(rows, log, "deep3" if deep else "chains3")
    with open(os.path.join(DOCS, "tuned.json"), "w") as f:
        json.dump(tuned, f, indent=1)
    write_table_header([(c, guide_calls(tuned, mine)[c]) for c in CONDITIONS], deep=deep)


# ---------------------------------------------------------------- at 16 bits

# The same searches on the float path, the user's route for 16 bits: the
# noisy 8-bit pictures given with `--format rgbp16`, written at 16 bits and
# compared as every 16-bit row is, at the levels where the 8-bit calls
# trail the peers (DEEP_CONDITIONS). Each one's call is the single call,
# or where one gains at least CHAIN_GAIN dB held out the best on the tune
# half of the chain and the 8-bit guide's call (search_chains); elsewhere
# the 8-bit guide's call. These are the rows --suggest prints for a deep
# clip, and candidates for the 8-bit guide (study_triple).
# (Eight passes at 16 bits, dt=20, gave no more than the guide's
# two at sigma 15, for four times the time: the search starts at 1 to 4.)
DEEP_SPACE = dict(SPACES["vorlix"], starts=[dict(iter=n) for n in (1, 2, 3, 4)])
DEEP_CONDITIONS = ["gauss10", "gauss15"]


def study_deep():
    """VorlixBlur tuned at 16 bits: docs/quality/deep.csv, deep_tuning.csv,
    tuned.json's "vorlix16-guide" rows and suggested_calls.h's deep rows."""
    prepare()
    tuned = read_tuned()
    guide8 = guide_calls(tuned)
    pool = pool_of(PROCS)
    log = []
    with ThreadPoolExecutor(max_workers=len(DEEP_CONDITIONS)) as threads:
        futs = {c: threads.submit(Tuner(pool, "vorlix16", noisy_dir(c, "tune"), DEEP_SPACE, log=log).run) for c in DEEP_CONDITIONS}
        singles = {}
        for c, f in futs.items():
            score, singles[c] = f.result()
            print(f"tuned {c} at 16 bits: {score:.3f} {vorlix_call('vorlix16', singles[c])}", flush=True)
    found, rows, chain_log = search_chains(pool, singles, deep=True, guide8=guide8, conditions=DEEP_CONDITIONS)
    calls = dict(guide8, **{c: found[c] for c in DEEP_CONDITIONS})
    pool.close()
    write_chains(rows, log + chain_log, "deep")
    # Read again: the three-call search may have run meanwhile.
    tuned = [r for r in read_tuned() if r["method"] not in ("vorlix16-guide", "vorlix16-single")]
    for c in CONDITIONS:
        tuned.append({"section": "denoise", "condition": c, "method": "vorlix16-guide", "settings": {"call": calls[c]}})
    for c in DEEP_CONDITIONS:
        tuned.append({"section": "denoise", "condition": c, "method": "vorlix16-single", "settings": singles[c]})
    with open(os.path.join(DOCS, "tuned.json"), "w") as f:
        json.dump(tuned, f, indent=1)
    write_table_header([(c, calls[c]) for c in CONDITIONS], deep=True)


def write_guide(tuned, singles, calls):
    """tuned.json's VorlixBlur rows: the guide's call ("vorlix") and, where
    that is not the single call, the single call ("vorlix-single"); and the
    guide's calls into suggested_calls.h."""
    others = [r for r in tuned if r["method"] not in ("vorlix", "vorlix-single")]
    mine = []
    for cond in CONDITIONS:
        single_call = vorlix_call("vorlix", singles[cond])
        mine.append({"section": "denoise", "condition": cond, "method": "vorlix",
                     "settings": singles[cond] if calls[cond] == single_call else {"call": calls[cond]}})
        if calls[cond] != single_call:
            mine.append({"section": "denoise", "condition": cond, "method": "vorlix-single", "settings": singles[cond]})
    with open(os.path.join(DOCS, "tuned.json"), "w") as f:
        json.dump(mine + others, f, indent=1)
    write_table_header([(c, calls[c]) for c in CONDITIONS])


def study_screen():
    """Which of VorlixBlur's integration knobs matter: each one alone, from the
    guide's call for the level, with the strength retuned, on the tune half."""
    prepare()
    pool = pool_of(PROCS)
    calls = dict(re.findall(r'\{(\d+), "VorlixBlur\(([^)]*)\)"\}', open(TABLE_H).read()))
    variants = [("da", v) for v in (15, 20, 45)] + [("dl", v) for v in (0.5, 0.65, 1.0)] + \
               [("prec", v) for v in (1.5, 3)] + [("interp", v) for v in (1, 2)] + [("fast", False)]
    rows = []
    for s in (5, 10, 15, 25, 35):
        base = {k: (int(v) if k == "iter" else float(v)) for k, v in (kv.split("=") for kv in calls[str(s)].split(", "))}
        cands = [dict(base, **({k: v} if k else {}), dt=round(base["dt"] * f, 1))
                 for k, v in [(None, None)] + variants for f in (0.6, 0.8, 1.0, 1.25, 1.6)]
        jobs = [(c, pool.apply_async(evaluate, ("vorlix", c, noisy_dir(f"gauss{s}", "tune"), "tune"))) for c in cands]
        for c, j in jobs:
            rows.append({"condition": f"gauss{s}", "settings": vorlix_call("vorlix", c), "tune_psnr": f"{j.get()['psnr']:.3f}"})
    write_csv(os.path.join(DOCS, "screen.csv"), ["condition", "settings", "tune_psnr"], rows)
    pool.close()


def study_measure():
    """The held-out half, with each method's tuned settings."""
    with open(os.path.join(DOCS, "tuned.json")) as f:
        best = {(r["section"], r["condition"], r["method"]): r["settings"] for r in json.load(f)}
    pool = pool_of(PROCS)

    # Held out: every tuned method once, with SSIM and time.
    dirs = [noisy_dir(c, "heldout") for c in CONDITIONS] + \
           [os.path.join(WORK, "damaged", d, "heldout") for d in ("logo", "scratch")] + [os.path.join(WORK, "small", "heldout")]
    nulls = {}
    for fam in ("vorlix", "gmic", "ffmpeg", "opencv"):
        for d in dirs:
            nulls[(fam, d)] = pool.apply_async(null_seconds, (fam, d, "heldout")).get() if fam != "opencv" else 0.0
    rows = []
    with ThreadPoolExecutor(max_workers=96) as threads:
        futs = []
        for cond in CONDITIONS:
            d = noisy_dir(cond, "heldout")
            futs += measure_ours(threads, pool, best, cond, nulls)
            for method in DENOISERS[1:]:
                futs.append(threads.submit(measure, pool, "denoise", cond, method, best[("denoise", cond, method)], d, nulls))
        # Many passes: where the 8-bit path's rounding shows.
        for bits in ("vorlix", "vorlix16"):
            prm = {"call": "VorlixBlur(dt=20, iter=8, p=0.7, a=0.3)"}
            futs.append(threads.submit(measure, pool, "depth", "gauss15", bits, prm, noisy_dir("gauss15", "heldout"), nulls,
                                       label=("8 bits" if bits == "vorlix" else "16 bits") + ", 8 passes"))
        for damage in ("logo", "scratch"):
            d = os.path.join(WORK, "damaged", damage, "heldout")
            m = os.path.join(d, "mask.png")
            futs.append(threads.submit(measure, pool, "inpaint", damage, "vorlix-inpaint", best[("inpaint", damage, "vorlix-inpaint")],
                                       d, nulls, m, "VorlixInpaint, best call"))
            futs.append(threads.submit(measure, pool, "inpaint", damage, "vorlix", {"call": 'VorlixInpaint(mask="MASK")'}, d, nulls, m,
                                       "VorlixInpaint(mask)"))
            for kind in ("ns", "telea"):
                futs.append(threads.submit(measure, pool, "inpaint", damage, "opencv-inpaint", {"kind": kind, "radius": 5}, d, nulls, m,
                                           f"OpenCV inpaint {kind.upper()}"))
            for typ in (0, 2):
                futs.append(threads.submit(measure, pool, "inpaint", damage, "gmic-inpaint-pde", {"scales": 75, "type": typ, "iters": 20},
                                           d, nulls, m, f"G'MIC -inpaint_pde (type {typ})"))
        d = os.path.join(WORK, "small", "heldout")
        futs.append(threads.submit(measure, pool, "resize", "2x", "vorlix-resize", best[("resize", "2x", "vorlix-resize")], d, nulls,
                                   label="VorlixResize, best call"))
        futs.append(threads.submit(measure, pool, "resize", "2x", "vorlix", {"call": f"VorlixResize(width={CROP}, height={CROP})"},
                                   d, nulls, label="VorlixResize(w, h)"))
        for kind in ("lanczos", "cubic"):
            futs.append(threads.submit(measure, pool, "resize", "2x", "opencv-resize", {"kind": kind}, d, nulls,
                                       label=f"OpenCV {kind}"))
        rows = [f.result() for f in futs]
    write_csv(os.path.join(DOCS, "results.csv"), RESULT_FIELDS, rows)
    pool.close()


OURS = ("vorlix", "vorlix-single", "vorlix16", "vorlix16-guide", "vorlix-defaults")


def measure_ours(threads, pool, best, cond, nulls):
    """VorlixBlur's denoising rows of a condition, held out: the guide's call,
    the single call where the guide's is a chain, the guide's call at 16
    bits, the 16-bit guide's call (at 16 bits) and the defaults."""
    d = noisy_dir(cond, "heldout")
    futs = [threads.submit(measure, pool, "denoise", cond, "vorlix", best[("denoise", cond, "vorlix")], d, nulls)]
    if ("denoise", cond, "vorlix-single") in best:
        futs.append(threads.submit(measure, pool, "denoise", cond, "vorlix", best[("denoise", cond, "vorlix-single")], d,
                                   nulls, label=LABELS["vorlix-single"]))
    futs.append(threads.submit(measure, pool, "denoise", cond, "vorlix16", best[("denoise", cond, "vorlix")], d, nulls))
    if ("denoise", cond, "vorlix16-guide") in best:
        futs.append(threads.submit(measure, pool, "denoise", cond, "vorlix16", best[("denoise", cond, "vorlix16-guide")], d, nulls,
                                   label=LABELS["vorlix16-guide"]))
    futs.append(threads.submit(measure, pool, "denoise", cond, "vorlix", {"call": "VorlixBlur()"}, d, nulls,
                               label=LABELS["vorlix-defaults"]))
    return futs


def study_ours():
    """VorlixBlur's denoising rows alone measured again held out, from
    tuned.json (after `triple` or `deep`); the other rows of results.csv kept."""
    prepare()
    best = {(r["section"], r["condition"], r["method"]): r["settings"] for r in read_tuned()}
    pool = pool_of(PROCS)
    nulls = {}
    for c in CONDITIONS:
        d = noisy_dir(c, "heldout")
        nulls[("vorlix", d)] = pool.apply_async(null_seconds, ("vorlix", d, "heldout")).get()
    labels = {LABELS[m] for m in OURS}
    rows = read_results()
    with ThreadPoolExecutor(max_workers=48) as threads:
        futs = [f for c in CONDITIONS for f in measure_ours(threads, pool, best, c, nulls)]
        new = [f.result() for f in futs]
    pool.close()
    # In place of the old rows, in the table's order.
    out, done = [], set()
    for r in rows:
        if r["section"] == "denoise" and r["label"] in labels:
            if r["condition"] not in done:
                done.add(r["condition"])
                out += [n for n in new if n["condition"] == r["condition"]]
        else:
            out.append(r)
    out += [n for n in new if n["condition"] not in done]
    write_csv(os.path.join(DOCS, "results.csv"), RESULT_FIELDS, out)


def study_suggest():
    """Each held-out picture restored with the call `vorlix --suggest` prints
    for it, as 8-bit input and given at 16 bits (`--format rgbp16` on both
    command lines: the deep table's call)."""
    rows = [r for r in read_results() if r["method"] not in ("vorlix-suggest", "vorlix16-suggest", "estimate")]
    pool = pool_of(PROCS)

    def one(cond, i, fmt_args):
        img = os.path.join(noisy_dir(cond, "heldout"), f"{i}.png")
        out = subprocess.run([VORLIX, "--suggest", *fmt_args, "-i", img], capture_output=True, text=True, check=True).stdout.splitlines()
        sigma = float(out[0].split(":")[1])
        call = out[1].split(": ", 1)[1]
        return sigma, call

    def per_picture(cond, method):
        fmt_args = ["--format", "rgbp16"] if method == "vorlix16-suggest" else []
        d = noisy_dir(cond, "heldout")
        est, psnrs, ssims, calls = [], [], [], []
        for i in range(count("heldout")):
            sigma, call = one(cond, i, fmt_args)
            est.append(sigma)
            calls.append(call)
            with tempfile.TemporaryDirectory(dir=WORK) as tmp:
                # One picture alone: its own call.
                os.symlink(os.path.join(d, f"{i}.png"), os.path.join(tmp, "0.png"))
                r = pool.apply_async(evaluate_one, (call, tmp, clean_path("heldout", i), fmt_args)).get()
            psnrs.append(r[0])
            ssims.append(r[1])
        r = {"psnr": float(np.mean(psnrs)), "ssim": float(np.mean(ssims)), "bias": 0.0}
        out = [result_row("denoise", cond, method, LABELS[method], "; ".join(sorted(set(calls))), r, float("nan"))]
        if not fmt_args:
            out.append({"section": "estimate", "condition": cond, "method": "estimate", "label": "vorlix --suggest's noise sigma",
                        "settings": " ".join(f"{e:.1f}" for e in est), "psnr": "", "ssim": "", "sec_per_frame": "", "mean_bias": ""})
        return out

    with ThreadPoolExecutor(max_workers=2 * len(CONDITIONS)) as threads:
        for extra in threads.map(per_picture, CONDITIONS * 2, ["vorlix-suggest"] * len(CONDITIONS) + ["vorlix16-suggest"] * len(CONDITIONS)):
            rows += extra
    pool.close()
    write_csv(os.path.join(DOCS, "results.csv"), RESULT_FIELDS, rows)


def evaluate_one(call, in_dir, ref_path, fmt_args=()):
    with tempfile.TemporaryDirectory(dir=WORK) as out_dir:
        run_timed([VORLIX, "-q", "--jobs", "1", *fmt_args, "-i", os.path.join(in_dir, "%d.png"), "-o", os.path.join(out_dir, "%d.png"), call])
        out = read_png(os.path.join(out_dir, "0.png"))
    ref = cv2.imread(ref_path).astype(np.float64)
    mse = np.mean((out - ref) ** 2)
    return 10 * math.log10(255.0 ** 2 / mse), structural_similarity(ref, out, channel_axis=2, data_range=255)


def study_report():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rows = read_results()
    den = [r for r in rows if r["section"] == "denoise"]
    order = ["vorlix", "vorlix-suggest", "vorlix16", "vorlix16-guide"] + DENOISERS[1:]
    present = {r["label"] for r in den}
    labels = [LABELS[m] for m in order + ["vorlix-defaults"] if LABELS[m] in present]
    fig, ax = plt.subplots(figsize=(9, 6))
    colours = plt.cm.tab20.colors
    for i, lab in enumerate(labels):
        pts = sorted((int(r["condition"][5:]), float(r["psnr"])) for r in den if r["label"] == lab and r["condition"].startswith("gauss"))
        if pts:
            ours = lab.startswith("VorlixBlur")
            ax.plot(*zip(*pts), marker="x" if "suggest" in lab else "o", label=lab, color=colours[(2 * i) % 20 + (i >= 10)],
                    linestyle="-" if ours else "--", linewidth=2.2 if ours else 1.2)
    ax.set_xlabel("Gaussian noise sigma (8-bit levels)")
    ax.set_ylabel("PSNR on the held-out photos (dB)")
    ax.set_title("Denoising, each method tuned on the other photos")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(DOCS, "psnr.png"), dpi=110)

    def find(section, cond, label):
        for r in rows:
            if r["section"] == section and r["condition"] == cond and r["label"] == label:
                return r
        return None

    def ms(r):
        return f"{1000 * float(r['sec_per_frame']):.0f}" if r and r["sec_per_frame"] else "–"

    out = ["Held-out photos, 256x256; PSNR in dB; time per frame in ms on one processor.", "",
           "| noise | call (tuned on the other photos) | PSNR / SSIM | --suggest: estimate, PSNR of its call | "
           "VorlixBlur() | ms |", "|---|---|---|---|---|---|"]
    for cond in CONDITIONS:
        best, sug, dflt = find("denoise", cond, LABELS["vorlix"]), find("denoise", cond, LABELS["vorlix-suggest"]), \
            find("denoise", cond, LABELS["vorlix-defaults"])
        est = find("estimate", cond, "vorlix --suggest's noise sigma")
        e = f"{np.mean([float(v) for v in est['settings'].split()]):.1f}, " if est else ""
        out.append(f"| {cond} | `{best['settings']}` | {best['psnr']} / {best['ssim']} | "
                   f"{e}{sug['psnr'] if sug else '–'} | {dflt['psnr'] if dflt else '–'} | {ms(best)} |")
    peers = [LABELS[m] for m in DENOISERS]
    for what, title in (("psnr", "PSNR (dB)"), ("ssim", "SSIM")):
        out += ["", f"{title}, each method tuned on the other photos:", "",
                "| noise | " + " | ".join(peers) + " |", "|---" * (len(peers) + 1) + "|"]
        for cond in CONDITIONS:
            vals = [find("denoise", cond, lab) for lab in peers]
            top = max(float(v[what]) for v in vals if v)
            out.append(f"| {cond} | " + " | ".join(
                ("**" + v[what] + "**" if float(v[what]) == top else v[what]) if v else "–" for v in vals) + " |")
    times = []
    for lab in peers:
        t = [float(r["sec_per_frame"]) for r in den if r["label"] == lab and r["sec_per_frame"]]
        times.append(f"{1000 * float(np.median(t)):.0f}" if t else "–")
    out.append("| ms per frame (median) | " + " | ".join(times) + " |")
    for section, title in (("inpaint", "Inpainting, PSNR inside the mask"), ("resize", "2x upscaling of a 2x area-downscaled photo"),
                           ("depth", "8 against 16 bits, sigma 15")):
        out += ["", title + ":", "", "| case | method | settings | PSNR | mean bias | ms |", "|---|---|---|---|---|---|"]
        for r in rows:
            if r["section"] == section:
                out.append(f"| {r['condition']} | {r['label']} | `{r['settings']}` | {r['psnr']} | {r['mean_bias']} | {ms(r)} |")
    # The aims, in dB held out: the guide's call against the peers it should
    # lead (at sigma 10 to 25) and come within 0.3 dB of, the patch-based
    # ones' lead, and --suggest's own pick against the guide's call.
    lead = ["ffmpeg-nlmeans", "ffmpeg-hqdn3d", "opencv-nlm"]
    near = ["gmic-smooth", "gmic-nlmeans", "gmic-denoise", "opencv-bilateral"]
    patch = ["gmic-patchpca", "ffmpeg-bm3d"]
    for ours, title in (("vorlix", "The guide's call"), ("vorlix16-guide", "At 16 bits (`--format rgbp16`), the 16-bit guide's call")):
        out += ["", title + " against the aims (dB, held out; + where VorlixBlur is ahead):", "",
                "| noise | guide's call | lead over " + " / ".join(LABELS[m] for m in lead) +
                " | best of " + ", ".join(LABELS[m] for m in near) + " | lead over it | " +
                " / ".join(LABELS[m] for m in patch) + " ahead by | --suggest's pick less the guide's call |",
                "|---|---|---|---|---|---|---|"]
        for cond in CONDITIONS:
            g = find("denoise", cond, LABELS[ours])
            if not g:
                continue
            v = float(g["psnr"])

            def of(m):
                r = find("denoise", cond, LABELS[m])
                return float(r["psnr"]) if r else float("nan")
            top = max(near, key=of)
            sug = find("denoise", cond, LABELS["vorlix-suggest" if ours == "vorlix" else "vorlix16-suggest"])
            sug = f"{float(sug['psnr']) - v:+.2f}" if sug else "–"
            out.append(f"| {cond} | {v:.2f} | " + " / ".join(f"{v - of(m):+.2f}" for m in lead) +
                       f" | {LABELS[top]} {of(top):.2f} | {v - of(top):+.2f} | " + " / ".join(f"{of(m) - v:+.2f}" for m in patch) +
                       f" | {sug} |")
    out += ["", "16 bits (`--format rgbp16`) against 8 bits:", "",
            "| noise | the guide's call at 8 bits | the guide's call at 16 bits | the 16-bit guide's call at 16 bits |", "|---|---|---|---|"]
    for cond in CONDITIONS:
        a8, a16, g16 = (find("denoise", cond, LABELS[m]) for m in ("vorlix", "vorlix16", "vorlix16-guide"))
        if a8 and a16:
            out.append(f"| {cond} | {a8['psnr']} | {a16['psnr']} | {g16['psnr'] if g16 else '–'} |")
    open(os.path.join(DOCS, "table.md"), "w").write("\n".join(out) + "\n")


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else "run"
    {"run": study_run, "chains": study_chains, "triple": study_triple, "deep": study_deep, "deep-triple": lambda: study_triple(deep=True), "ours": study_ours, "screen": study_screen, "measure": study_measure, "suggest": study_suggest, "report": study_report}[what]()
