"""Where the emulator's scene puts the page: the pinhole camera of emulator/scene.cpp, in Python.

A pose is a dict with the keys of a pose line (x, y, dist, roll, tilt, shake, light, glare).
`corners` gives the page's four corners in frame pixels (top-left, top-right, bottom-right,
bottom-left at roll 0), as `emu::page_corners` does: keep the two in step.
"""
import math

HEIGHT_AT_ONE = 1.109  # camera height at dist 1.0, in page widths
DEFAULT = dict(x=0.0, y=0.0, dist=1.5, roll=0.0, tilt=0.0, shake=0.0, light=1.0, glare=0.0)
A4 = math.sqrt(2.0)


def _matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def table_to_frame(pose, width, height):
    r, t = math.radians(pose["roll"]), math.radians(pose["tilt"])
    roll = [[math.cos(r), -math.sin(r), 0], [math.sin(r), math.cos(r), 0], [0, 0, 1]]
    tilt = [[1, 0, 0], [0, math.cos(t), -math.sin(t)], [0, math.sin(t), math.cos(t)]]
    cam = _matmul(tilt, roll)
    z = pose["dist"] * HEIGHT_AT_ONE
    centre = [pose["x"] - z * cam[0][2], pose["y"] - z * cam[1][2], -z * cam[2][2]]
    ext = [[cam[0][i], cam[1][i], -sum(cam[k][i] * centre[k] for k in range(3))]
           for i in range(3)]
    f = HEIGHT_AT_ONE * 0.75 * width
    intr = [[f, 0, width / 2.0], [0, f, height / 2.0], [0, 0, 1]]
    return _matmul(intr, ext)


def _project(h, x, y):
    p = [h[i][0] * x + h[i][1] * y + h[i][2] for i in range(3)]
    return (p[0] / p[2], p[1] / p[2])


def corners(pose, width, height, aspect=A4):
    h = table_to_frame(pose, width, height)
    a = aspect / 2
    return [_project(h, -a, -0.5), _project(h, a, -0.5), _project(h, a, 0.5), _project(h, -a, 0.5)]


def _area(poly):
    s = 0.0
    for i in range(len(poly)):
        (x0, y0), (x1, y1) = poly[i], poly[(i + 1) % len(poly)]
        s += x0 * y1 - x1 * y0
    return abs(s) / 2


def _clip_rect(poly, width, height):
    """The polygon cut to the frame [0, width] x [0, height]."""
    def cut(poly, inside, meet):
        out = []
        for i in range(len(poly)):
            p, q = poly[i], poly[(i + 1) % len(poly)]
            if inside(p):
                out.append(p)
            if inside(p) != inside(q):
                out.append(meet(p, q))
        return out

    def along(p, q, t):
        return (p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]))
    for axis, bound, keep_low in ((0, 0.0, False), (0, width, True), (1, 0.0, False),
                                  (1, height, True)):
        if not poly:
            return []
        inside = (lambda p, a=axis, b=bound, k=keep_low: p[a] <= b if k else p[a] >= b)
        meet = (lambda p, q, a=axis, b=bound: along(p, q, (b - p[a]) / (q[a] - p[a])))
        poly = cut(poly, inside, meet)
    return poly


def visible_share(pose, width, height, aspect=A4):
    """The share of the page's area inside the frame."""
    quad = corners(pose, width, height, aspect)
    whole = _area(quad)
    return _area(_clip_rect(quad, width, height)) / whole if whole > 0 else 0.0


def inside_margin(pose, width, height, aspect=A4):
    """How far the page's corner nearest the frame's edge lies inside it, as a share of the
    frame's size along that edge (negative: cut off)."""
    worst = math.inf
    for x, y in corners(pose, width, height, aspect):
        worst = min(worst, x / width, (width - x) / width, y / height, (height - y) / height)
    return worst
