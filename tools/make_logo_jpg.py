#!/usr/bin/python3
"""Makes Resources/web/report_logo.jpg, the logo printed on the reports.

A 600 x 200 baseline JFIF JPEG: a round mark (a disc crossed by a heartbeat
trace) and the words "Zequavi Live" with a short tag line, on white.

Usage: make_logo_jpg.py [OUT_DIR]   (default: Resources/web)

Drawn at three times the size and reduced by averaging 3 x 3 blocks, which
smooths the edges without any floating-point resampling. The lettering uses
DejaVu Sans (Debian's fonts-dejavu-core). The file has no time stamp or EXIF.
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont

WIDTH, HEIGHT = 600, 200
SCALE = 3
FONT_DIR = "/usr/share/fonts/truetype/dejavu"

NAVY = (16, 42, 67)
TEAL = (31, 143, 176)
DEEP_TEAL = (12, 92, 128)
GREY = (102, 116, 128)
WHITE = (255, 255, 255)

# The heartbeat trace across the mark, as (x, y) in units of the mark's
# radius, from its centre: flat, a small P bump, the QRS spike, a T wave, flat.
TRACE = [(-1.10, 0.10), (-0.62, 0.10), (-0.52, 0.00), (-0.42, 0.10),
         (-0.24, 0.10), (-0.16, 0.24), (-0.04, -0.72), (0.08, 0.44),
         (0.18, 0.10), (0.36, 0.10), (0.50, -0.08), (0.64, 0.10), (1.10, 0.10)]


def font(name, size):
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size * SCALE)


def draw_mark(draw, cx, cy, radius):
    s = SCALE
    draw.ellipse([(cx - radius) * s, (cy - radius) * s, (cx + radius) * s, (cy + radius) * s], fill=DEEP_TEAL)
    inner = radius - 7
    draw.ellipse([(cx - inner) * s, (cy - inner) * s, (cx + inner) * s, (cy + inner) * s], fill=TEAL)
    points = []
    for x, y in TRACE:
        # keep the trace inside the disc's outer ring
        x = max(-0.93, min(0.93, x))
        points.append(((cx + x * inner) * s, (cy + y * inner) * s))
    draw.line(points, fill=WHITE, width=9 * s, joint="curve")


def render():
    image = Image.new("RGB", (WIDTH * SCALE, HEIGHT * SCALE), WHITE)
    draw = ImageDraw.Draw(image)
    draw_mark(draw, 100, 100, 72)

    title = font("DejaVuSans-Bold.ttf", 54)
    tag = font("DejaVuSans.ttf", 19)
    x = 196 * SCALE
    baseline = 108 * SCALE
    draw.text((x, baseline), "Zequavi", font=title, fill=NAVY, anchor="ls")
    x_live = x + draw.textlength("Zequavi ", font=title)
    draw.text((x_live, baseline), "Live", font=title, fill=TEAL, anchor="ls")
    if x_live + draw.textlength("Live", font=title) > (WIDTH - 12) * SCALE:
        raise SystemExit("the title does not fit the logo")
    draw.text((x + 3 * SCALE, baseline + 36 * SCALE), "paced breathing biofeedback",
              font=tag, fill=GREY, anchor="ls")
    return image.reduce(SCALE)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "Resources", "web")
    os.makedirs(out_dir, exist_ok=True)
    render().save(os.path.join(out_dir, "report_logo.jpg"), format="JPEG", quality=92,
                  progressive=False, optimize=False, subsampling="4:2:0", dpi=(150, 150))


if __name__ == "__main__":
    main()
