#!/usr/bin/python3
"""Renders the OCR benchmark's frames and their ground truth.

    frames.py OUTDIR

writes, for every frame, OUTDIR/NAME.png (1280x720, RGB) and OUTDIR/NAME.json:

    {"name": ..., "width": 1280, "height": 720, "lineCount": 6, "theme": "dark",
     "kind": "menu", "lines": [{"text": "Music Volume 80%", "box": [x0, y0, x1, y1],
                                "script": "latin" | "cjk" | "mixed"}, ...]}

A "line" is one row of text inside one panel. Items on one row (a label and its
value in another column) make one line whose text is the items joined by one
space, left to right: that is how a reader (and both OCR programs) reads them.
Lines of different panels that share a row stay separate lines; they are far
apart, so no detector box spans two of them.

Everything is fixed (texts, positions, colours, the random scenery behind the
panels comes from a seeded generator), so the same Pillow and fonts give the
same pixels on every run.
"""

import json
import random
import sys
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

W, H = 1280, 720
DEJAVU = "/usr/share/fonts/truetype/dejavu/"
FONTS = {
    "sans": DEJAVU + "DejaVuSans.ttf",
    "bold": DEJAVU + "DejaVuSans-Bold.ttf",
    "cond": DEJAVU + "DejaVuSansCondensed.ttf",
    "mono": DEJAVU + "DejaVuSansMono.ttf",
    "serif": DEJAVU + "DejaVuSerif.ttf",
    "serifbold": DEJAVU + "DejaVuSerif-Bold.ttf",
    "cjk": "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
}

_font_cache = {}


def font(name, size):
    key = (name, size)
    if key not in _font_cache:
        _font_cache[key] = ImageFont.truetype(FONTS[name], size)
    return _font_cache[key]


def script_of(text):
    cjk = any(0x2E80 <= ord(c) <= 0x9FFF or 0xFF00 <= ord(c) <= 0xFFEF for c in text)
    latin = any(c.isascii() and c.isalnum() for c in text)
    if cjk and latin:
        return "mixed"
    return "cjk" if cjk else "latin"


def scenery(rng, dark):
    """A game-like backdrop: a sky gradient, hills, blurred lights and some grain."""
    if dark:
        top, bottom = (rng.randint(10, 40), rng.randint(15, 45), rng.randint(40, 80)), (60, 40, 70)
    else:
        top, bottom = (rng.randint(120, 170), rng.randint(170, 210), 235), (230, 210, 170)
    t = np.linspace(0.0, 1.0, H)[:, None, None]
    sky = np.array(top, float) + (np.array(bottom, float) - np.array(top, float)) * t
    img = Image.fromarray(np.broadcast_to(sky, (H, W, 3)).astype(np.uint8), "RGB")
    draw = ImageDraw.Draw(img)
    for layer in range(3):
        base = H * (0.45 + 0.15 * layer)
        points = [(0, H)]
        for x in range(0, W + 80, 80):
            points.append((x, base + rng.randint(-60, 40)))
        points.append((W, H))
        shade = 30 + 25 * layer if dark else 150 - 35 * layer
        draw.polygon(points, fill=(shade // 2, shade, shade // 2 + 10))
    lights = Image.new("RGB", (W, H), (0, 0, 0))
    ldraw = ImageDraw.Draw(lights)
    for _ in range(14):
        x, y, r = rng.randint(0, W), rng.randint(0, H), rng.randint(6, 40)
        c = (rng.randint(120, 255), rng.randint(100, 220), rng.randint(40, 160))
        ldraw.ellipse((x - r, y - r, x + r, y + r), fill=c)
    lights = lights.filter(ImageFilter.GaussianBlur(12))
    img = Image.blend(img, lights, 0.35 if dark else 0.15)
    # Grain from our own seeded generator (Pillow's noise effect uses C rand()).
    grain = np.random.default_rng(rng.randint(0, 2**31)).normal(0.0, 6.0, (H, W, 1))
    pixels = np.asarray(img, float) + grain
    return Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8), "RGB")


class Frame:
    def __init__(self, name, kind, theme, seed):
        self.name, self.kind, self.theme = name, kind, theme
        self.rng = random.Random(seed)
        self.img = scenery(self.rng, dark=(theme != "light"))
        self.lines = []

    def panel(self, box, fill, outline=None, alpha=220, radius=12):
        """A rounded, partly see-through box that text is drawn on."""
        overlay = Image.new("RGBA", (W, H), (0, 0, 0, 0))
        d = ImageDraw.Draw(overlay)
        d.rounded_rectangle(box, radius=radius, fill=fill + (alpha,), outline=outline, width=3 if outline else 0)
        self.img = Image.alpha_composite(self.img.convert("RGBA"), overlay).convert("RGB")

    def line(self, x, y, items, fill, face="sans", size=24, stroke=0, stroke_fill=None, shadow=None):
        """One row of text: items is a text or a list of (x offset, text); y is the top."""
        if isinstance(items, str):
            items = [(0, items)]
        draw = ImageDraw.Draw(self.img)
        boxes = []
        for dx, text in items:
            f = font("cjk" if script_of(text) != "latin" and face != "cjk" else face, size)
            pos = (x + dx, y)
            if shadow:
                draw.text((pos[0] + 2, pos[1] + 2), text, font=f, fill=shadow)
            draw.text(pos, text, font=f, fill=fill, stroke_width=stroke, stroke_fill=stroke_fill)
            boxes.append(draw.textbbox(pos, text, font=f, stroke_width=stroke))
        text = " ".join(t for _, t in items)
        box = [min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes)]
        self.lines.append({"text": text, "box": box, "script": script_of(text)})
        return box

    def save(self, outdir):
        self.img.save(outdir / f"{self.name}.png", optimize=False)
        truth = {
            "name": self.name,
            "width": W,
            "height": H,
            "lineCount": len(self.lines),
            "theme": self.theme,
            "kind": self.kind,
            "lines": self.lines,
        }
        (outdir / f"{self.name}.json").write_text(json.dumps(truth, ensure_ascii=False, indent=1) + "\n")


# Colours: light text on dark panels, dark text on light panels.
WHITE, CREAM, GOLD, CYAN = (245, 245, 240), (240, 228, 200), (255, 214, 90), (120, 220, 255)
INK, BROWN, NAVY, RED = (25, 25, 30), (70, 40, 20), (20, 40, 90), (150, 20, 20)
PANEL_DARK, PANEL_LIGHT, PARCHMENT = (12, 14, 28), (240, 238, 230), (232, 214, 170)


def f02_dialog_light():
    f = Frame("f02-dialog-light", "dialog", "light", 201)
    f.panel((140, 520, 1140, 690), PARCHMENT, outline=BROWN, alpha=245)
    f.line(180, 540, "Elder Maren", BROWN, face="serifbold", size=28)
    f.line(180, 600, "The bridge to Ashvale fell last winter, traveller.", INK, face="serif", size=26)
    return f


def f02_hud_dark():
    f = Frame("f02-hud-dark", "hud", "dark", 202)
    f.line(28, 24, "HP 1250 / 1500", WHITE, face="bold", size=26, stroke=2, stroke_fill=(0, 0, 0))
    f.line(1010, 660, "Gold 48,210", GOLD, face="bold", size=24, stroke=2, stroke_fill=(0, 0, 0))
    return f


def f02_title_dark():
    f = Frame("f02-title-dark", "title", "dark", 203)
    f.line(290, 230, "SHADOWS OF ARDEN", GOLD, face="serifbold", size=64, shadow=(0, 0, 0))
    f.line(470, 480, "Press any key to continue", WHITE, face="sans", size=26)
    return f


def f02_cjk_light():
    f = Frame("f02-cjk-light", "banner", "light", 204)
    f.panel((300, 250, 980, 420), PANEL_LIGHT, outline=NAVY, alpha=235)
    f.line(360, 275, "任务完成：获得金币 x120", NAVY, face="cjk", size=36)
    f.line(360, 350, "Quest complete: 120 gold received", INK, face="sans", size=24)
    return f


def f06_menu_dark():
    f = Frame("f06-menu-dark", "menu", "dark", 601)
    f.panel((80, 150, 480, 600), PANEL_DARK, outline=GOLD, alpha=210)
    items = ["New Game", "Continue", "Load Game", "Options", "Credits", "Quit to Desktop"]
    for i, item in enumerate(items):
        y = 185 + i * 66
        if i == 1:
            f.panel((100, y - 10, 460, y + 46), (70, 60, 20), alpha=230, radius=6)
        f.line(130, y, item, GOLD if i == 1 else WHITE, face="bold" if i == 1 else "sans", size=30)
    return f


def f06_dialog_dark():
    f = Frame("f06-dialog-dark", "dialog", "dark", 602)
    f.line(24, 20, "Lv. 37", WHITE, face="bold", size=24, stroke=2, stroke_fill=(0, 0, 0))
    f.line(1120, 20, "00:12:45", WHITE, face="mono", size=24, stroke=2, stroke_fill=(0, 0, 0))
    f.panel((60, 470, 1220, 700), PANEL_DARK, outline=CYAN, alpha=225)
    f.line(100, 488, "Captain Ryn", CYAN, face="bold", size=28)
    f.line(100, 540, "We sail at dawn. Bring the map, the lantern,", WHITE, face="sans", size=26)
    f.line(100, 584, "and whatever courage you have left.", WHITE, face="sans", size=26)
    f.line(100, 632, "Nobody returns from the Grey Reef twice.", WHITE, face="sans", size=26)
    return f


def f06_settings_light():
    f = Frame("f06-settings-light", "settings", "light", 603)
    f.panel((240, 110, 1040, 610), PANEL_LIGHT, outline=NAVY, alpha=240)
    rows = [
        ("Music Volume", "80%"),
        ("Sound Effects", "65%"),
        ("Text Speed", "Fast"),
        ("Subtitles", "On"),
        ("Resolution", "1280 x 720"),
        ("V-Sync", "Off"),
    ]
    for i, (label, value) in enumerate(rows):
        f.line(290, 150 + i * 72, [(0, label), (520, value)], INK, face="sans", size=28)
    return f


def f06_quest_mixed():
    f = Frame("f06-quest-mixed", "quest", "mixed", 604)
    f.line(24, 20, "HP 87/120", (255, 120, 120), face="bold", size=24, stroke=2, stroke_fill=(0, 0, 0))
    f.line(24, 56, "MP 45/60", (140, 180, 255), face="bold", size=24, stroke=2, stroke_fill=(0, 0, 0))
    f.panel((560, 180, 1240, 470), PARCHMENT, outline=BROWN, alpha=240)
    f.line(600, 205, "Chapter 3: The Sunken Keep", BROWN, face="serifbold", size=30)
    f.line(600, 270, "新任务：寻找失落的钥匙", INK, face="cjk", size=30)
    f.line(600, 330, "Objective: Find the lost key (0/1)", INK, face="sans", size=24)
    f.line(600, 390, "Reward: 500 XP, 120 Gold", RED, face="sans", size=24)
    return f


def f12_inventory_dark():
    f = Frame("f12-inventory-dark", "inventory", "dark", 1201)
    f.panel((100, 40, 760, 690), PANEL_DARK, outline=WHITE, alpha=215)
    rows = [
        ("INVENTORY", None),
        ("Health Potion", "x12"),
        ("Mana Potion", "x4"),
        ("Iron Sword", "x1"),
        ("Oak Shield", "x1"),
        ("Lockpick", "x27"),
        ("Torch", "x3"),
        ("Silver Ring", "x2"),
        ("Dragon Scale", "x5"),
        ("Bread Loaf", "x9"),
        ("Old Map", "x1"),
        ("Weight 48.5 / 120", None),
    ]
    for i, (label, count) in enumerate(rows):
        y = 62 + i * 52
        if count is None:
            f.line(140, y, label, GOLD, face="bold", size=26)
        else:
            f.line(140, y, [(0, label), (470, count)], WHITE, face="sans", size=24)
    return f


def f12_log_light():
    f = Frame("f12-log-light", "log", "light", 1202)
    f.panel((40, 40, 900, 690), PANEL_LIGHT, outline=INK, alpha=235)
    entries = [
        "[12:04] Kael hits Goblin for 37 damage.",
        "[12:04] Goblin misses Kael.",
        "[12:05] Lyra casts Frost Bolt (mana -12).",
        "[12:05] Goblin is frozen for 2 turns.",
        "[12:05] Kael hits Goblin for 41 damage!",
        "[12:06] Goblin dies. You gain 85 XP.",
        "[12:06] Loot: Rusty Dagger, 14 Gold",
        "[12:07] Lyra levels up to 12.",
        "[12:07] New skill: Ice Wall",
        "[12:08] A door opens somewhere nearby...",
        "[12:08] Party health: 212/260",
        "[12:09] Autosave complete.",
    ]
    for i, text in enumerate(entries):
        f.line(70, 60 + i * 52, text, INK if i % 4 else NAVY, face="mono", size=22)
    return f


def f12_stats_dark():
    f = Frame("f12-stats-dark", "stats", "dark", 1203)
    f.panel((640, 30, 1250, 700), PANEL_DARK, outline=CYAN, alpha=220)
    rows = [
        ("Aria Stormblade", None),
        ("Class", "Ranger"),
        ("Level", "24"),
        ("Strength", "18"),
        ("Dexterity", "31"),
        ("Intelligence", "12"),
        ("Vitality", "22"),
        ("Attack", "146-172"),
        ("Defense", "89"),
        ("Critical Rate", "17.5%"),
        ("Move Speed", "+8%"),
        ("Next Level 7,420 XP", None),
    ]
    for i, (label, value) in enumerate(rows):
        y = 52 + i * 54
        if value is None:
            f.line(680, y, label, CYAN, face="bold", size=26)
        else:
            f.line(680, y, [(0, label), (330, value)], CREAM, face="cond", size=24)
    return f


def f12_journal_light():
    f = Frame("f12-journal-light", "journal", "light", 1204)
    f.panel((60, 30, 1220, 700), PARCHMENT, outline=BROWN, alpha=245)
    rows = [
        ("Journal - Day 14", "serifbold", 30),
        ("The caravan reached Port Elmar before the storm.", "serif", 24),
        ("Merchants speak of a tower that moves at night.", "serif", 24),
        ("商人们说有一座会在夜里移动的塔。", "cjk", 26),
        ("I traded 3 furs for a compass and 40 silver.", "serif", 24),
        ("The harbour master wants 200 gold for passage.", "serif", 24),
        ("Tasks:", "serifbold", 26),
        ("- Speak with the harbour master", "serif", 24),
        ("- Collect 5 sea-glass shards (2/5)", "serif", 24),
        ("- Return the compass to Old Tam", "serif", 24),
        ("港口的大门在午夜关闭。", "cjk", 26),
        ("Page 7 of 31", "serif", 22),
    ]
    for i, (text, face, size) in enumerate(rows):
        f.line(110, 48 + i * 54, text, BROWN if face == "serifbold" else INK, face=face, size=size)
    return f


FRAMES = [
    f02_dialog_light, f02_hud_dark, f02_title_dark, f02_cjk_light,
    f06_menu_dark, f06_dialog_dark, f06_settings_light, f06_quest_mixed,
    f12_inventory_dark, f12_log_light, f12_stats_dark, f12_journal_light,
]  # fmt: skip


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: frames.py OUTDIR")
    outdir = Path(sys.argv[1])
    outdir.mkdir(parents=True, exist_ok=True)
    for make in FRAMES:
        frame = make()
        frame.save(outdir)
        print(frame.name)


if __name__ == "__main__":
    main()
