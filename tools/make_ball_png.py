#!/usr/bin/python3
"""Makes Resources/web/ball.png, the brand image in the page header.

A 378 x 415 8-bit RGBA picture of a glossy sphere lit from the upper left,
resting above its own soft shadow, on a transparent background.

Usage: make_ball_png.py [OUT_DIR]   (default: Resources/web)

Only additions, multiplications, divisions and square roots are used on the
pixels, so every machine computes the same bytes; PNG encoding has no time
stamp.
"""
import math
import os
import sys

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 378, 415
CENTRE_X, CENTRE_Y, RADIUS = 189.0, 186.0, 180.0
SHADOW_Y, SHADOW_RX, SHADOW_RY = 392.0, 150.0, 18.0

# Colours (linear 0..1): the deep and the lit side of the ball, and the
# colour of the highlight.
DEEP = np.array([0.03, 0.20, 0.38])
LIT = np.array([0.18, 0.72, 0.86])
HIGHLIGHT = np.array([1.0, 1.0, 1.0])

# Direction towards the light (normalised below): up, left, towards the viewer.
LIGHT = np.array([-0.45, -0.55, 0.70])


def power(values, exponent):
    """values ** exponent for a power of two, by repeated squaring."""
    while exponent > 1:
        values = values * values
        exponent //= 2
    return values


def normalised(vector):
    # written out rather than np.dot, which may hand the sum to a BLAS kernel
    # whose rounding depends on the processor
    x, y, z = (float(c) for c in vector)
    return vector / math.sqrt(x * x + y * y + z * z)


def smoothstep(values):
    values = np.clip(values, 0.0, 1.0)
    return values * values * (3.0 - 2.0 * values)


def render():
    ys, xs = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
    px = xs + 0.5
    py = ys + 0.5
    dx = (px - CENTRE_X) / RADIUS
    dy = (py - CENTRE_Y) / RADIUS
    r2 = dx * dx + dy * dy
    distance = np.sqrt(r2) * RADIUS

    # sphere surface normal; outside the disc it is clamped to the rim
    nz = np.sqrt(np.clip(1.0 - r2, 0.0, 1.0))
    light = normalised(LIGHT)
    diffuse = np.clip(dx * light[0] + dy * light[1] + nz * light[2], 0.0, 1.0)

    # Blinn highlight: half-way vector between the light and the viewer
    half = light + np.array([0.0, 0.0, 1.0])
    half = normalised(half)
    facing = np.clip(dx * half[0] + dy * half[1] + nz * half[2], 0.0, 1.0)
    specular = power(facing, 64) * 0.85 + power(facing, 8) * 0.12

    # a little light bounced back from the floor onto the underside
    bounce = smoothstep((dy - 0.35) / 0.65) * (1.0 - nz) * 0.25

    shade = 0.12 + 0.88 * diffuse
    colour = DEEP[None, None, :] + (LIT - DEEP)[None, None, :] * shade[:, :, None]
    colour = colour + LIT[None, None, :] * bounce[:, :, None]
    colour = colour + (HIGHLIGHT[None, None, :] - colour) * np.clip(specular, 0.0, 1.0)[:, :, None]
    # darken towards the rim so the edge reads as round
    rim = smoothstep((np.sqrt(r2) - 0.80) / 0.20)
    colour = colour * (1.0 - 0.35 * rim)[:, :, None]

    # anti-aliased disc: coverage of the pixel by the circle's edge
    ball_alpha = np.clip(RADIUS - distance + 0.5, 0.0, 1.0)

    # soft elliptical shadow under the ball
    sx = (px - CENTRE_X) / SHADOW_RX
    sy = (py - SHADOW_Y) / SHADOW_RY
    shadow = 1.0 - smoothstep(np.sqrt(sx * sx + sy * sy))
    shadow_alpha = shadow * shadow * 0.45

    # the ball over its shadow (the shadow colour is a dark blue-grey)
    shadow_colour = np.array([0.04, 0.08, 0.12])
    alpha = ball_alpha + shadow_alpha * (1.0 - ball_alpha)
    safe = np.where(alpha > 0.0, alpha, 1.0)
    rgb = (colour * ball_alpha[:, :, None]
           + shadow_colour[None, None, :] * (shadow_alpha * (1.0 - ball_alpha))[:, :, None]) / safe[:, :, None]

    rgba = np.zeros((HEIGHT, WIDTH, 4), dtype=np.uint8)
    rgba[:, :, :3] = np.floor(np.clip(rgb, 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8)
    rgba[:, :, 3] = np.floor(np.clip(alpha, 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8)
    rgba[rgba[:, :, 3] == 0] = 0  # fully transparent pixels carry no colour
    return rgba


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "Resources", "web")
    os.makedirs(out_dir, exist_ok=True)
    image = Image.fromarray(render(), "RGBA")
    image.save(os.path.join(out_dir, "ball.png"), format="PNG", optimize=True)


if __name__ == "__main__":
    main()
