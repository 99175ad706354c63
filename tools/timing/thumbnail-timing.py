#!/usr/bin/python3
"""Per-file time of thumbnailers, measured side by side in one run.

    tools/timing/thumbnail-timing.py BUILD_DIR [ROUNDS]

Runs, in turns so that a burst of load elsewhere falls on all of them:
  floor        a bare QCoreApplication reading a PNG with Qt's own reader,
               scaling and saving a PNG, with no image plug-ins at all (a
               qt.conf beside it points Qt at an empty plug-in folder);
  floor, Qt's  the same program with Qt's plug-in directory as installed;
  floor+vexo   the same with our plug-ins on QT_PLUGIN_PATH too: what having
               them installed costs every Qt program reading a PNG;
  vexo         vexo-thumbnail on the sample TGA;
  gdk-pixbuf   gdk-pixbuf-thumbnailer on the sample TGA, for reference.
Prints the median and mean wall time of each, in milliseconds.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def build_floor(work):
    os.makedirs(os.path.join(work, "bare", "plugins"))
    with open(os.path.join(work, "bare", "qt.conf"), "w") as conf:
        conf.write("[Paths]\nPlugins = %s\n" % os.path.join(work, "bare", "plugins"))
    floor = os.path.join(work, "png-floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Gui"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["c++", "-O2", "-fPIC", "-std=c++17", os.path.join(HERE, "png-floor.cpp"), "-o", floor]
                   + flags, check=True)
    shutil.copy(floor, os.path.join(work, "bare", "png-floor"))
    return floor


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    work = tempfile.mkdtemp()
    try:
        floor = build_floor(work)
        tga = os.path.join(SOURCE, "examples", "sample.tga")
        png = os.path.join(work, "sample.png")
        env_ours = dict(os.environ, QT_PLUGIN_PATH=os.path.join(build, "plugins"))
        env_bare = {k: v for k, v in os.environ.items() if k != "QT_PLUGIN_PATH"}
        subprocess.run([os.path.join(build, "tools", "vexo-convert"), tga, png], env=env_ours, check=True)
        out = os.path.join(work, "thumbnail.png")
        bare = os.path.join(work, "bare", "png-floor")
        runs = {
            "floor (bare Qt, PNG)": ([bare, "256", png, out], env_bare),
            "floor, Qt's plug-ins": ([floor, "256", png, out], env_bare),
            "floor, Qt's and ours": ([floor, "256", png, out], env_ours),
            "vexo-thumbnail (TGA)": ([os.path.join(build, "tools", "vexo-thumbnail"), "-s", "256", tga, out], env_ours),
        }
        if shutil.which("gdk-pixbuf-thumbnailer"):
            runs["gdk-pixbuf-thumbnailer (TGA)"] = (["gdk-pixbuf-thumbnailer", "-s", "256", tga, out], env_bare)
        times = {name: [] for name in runs}
        for _ in range(rounds + 2):
            for name, (command, env) in runs.items():
                start = time.perf_counter()
                subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times[name].append((time.perf_counter() - start) * 1000)
        floor_median = statistics.median(times["floor (bare Qt, PNG)"][2:])
        print("%-30s %9s %9s %9s" % ("program", "median ms", "mean ms", "x floor"))
        for name, values in times.items():
            values = values[2:]  # the first rounds warm the caches
            median = statistics.median(values)
            print("%-30s %9.2f %9.2f %9.2f" % (name, median, statistics.mean(values), median / floor_median))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
