#!/usr/bin/env python3
"""The trace picture, made and read back: deadlock-lab's shortest forced freeze, traced, drawn by
scripts/render_trace.py, and the PNG and SVG checked for what they must show. No pixel equality:
the size is sane, and the colours of the held request and of the never-ending wait are drawn.

    trace_picture_test.py DEADLOCK_LAB RENDER_TRACE OUT_DIR
"""

import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.image as mpimg  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[2])))
import render_trace  # noqa: E402


def rgb(hex_colour):
    return tuple(int(hex_colour[i:i + 2], 16) / 255.0 for i in (1, 3, 5))


def pixels_of(image, colour, tolerance=0.04):
    r, g, b = rgb(colour)
    rgb_img = image[:, :, :3]
    close = ((abs(rgb_img[:, :, 0] - r) < tolerance) & (abs(rgb_img[:, :, 1] - g) < tolerance) &
             (abs(rgb_img[:, :, 2] - b) < tolerance))
    return int(close.sum())


def main():
    lab, renderer, out_dir = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    trace = os.path.join(out_dir, "forced-freeze.json")
    out = os.path.join(out_dir, "forced-freeze")
    run = subprocess.run([lab, "--kind", "plain", "--order", "source-first", "--pairs", "2",
                          "--watchdog", "300", "--trace", trace],
                         env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 3:
        sys.exit("deadlock-lab did not report the freeze (%d): %s" % (run.returncode, run.stdout))
    subprocess.run([sys.executable, renderer, trace, out, "--title", "forced freeze"],
                   check=True, timeout=120)

    failures = []
    image = mpimg.imread(out + ".png")
    height, width = image.shape[:2]
    if not (1000 <= width <= 4000 and 250 <= height <= 4000):
        failures.append("the picture is %dx%d" % (width, height))
    colours = render_trace.COLOURS
    for what, key, least in (("the held request the wait needs", "held", 2000),
                             ("the wait that can never end", "never", 2000),
                             ("the batch's running position", "request", 500)):
        n = pixels_of(image, colours[key])
        print("%s (%s): %d pixels" % (what, colours[key], n))
        if n < least:
            failures.append("%s is hardly drawn: %d pixels of %s" % (what, n, colours[key]))
    with open(out + ".svg") as f:
        svg = f.read()
    for key in ("held", "never"):
        if colours[key] not in svg:
            failures.append("the SVG does not use the colour of %s (%s)" % (key, colours[key]))
    if failures:
        sys.exit("FAIL: " + "; ".join(failures))
    print("picture %dx%d at %s.png and .svg" % (width, height, out))


if __name__ == "__main__":
    main()
