"""Character error rates of OCR output against a frame's ground truth (frames.py).

Lines are matched by position, not by order: every recognised unit (an engine
line or a Tesseract word, each with a box) goes to the truth line it overlaps;
a truth line's reading is its units left to right, joined by one space. So the
order in which a program lists its lines does not matter, a program that reads
a label and its value as two boxes is not punished, and text where the frame
has none counts as inserted characters.
"""

import re
import unicodedata

QUOTES = str.maketrans({"‘": "'", "’": "'", "‚": "'", "‛": "'", "“": '"', "”": '"', "„": '"', "‟": '"',
                        "‐": "-", "‑": "-", "‒": "-", "–": "-", "—": "-", "―": "-"})


def is_cjk(ch):
    # CJK radicals, punctuation, kana and unified ideographs; compatibility ideographs.
    o = ord(ch)
    return 0x2E80 <= o <= 0x9FFF or 0xF900 <= o <= 0xFAFF


def normalise(text):
    """The text as a reader compares it: NFKC (full-width forms to ASCII), one
    quote and dash style, runs of white space as one space, and no space next
    to a CJK character (Chinese has none; Tesseract puts one between words)."""
    text = unicodedata.normalize("NFKC", text).translate(QUOTES)
    text = re.sub(r"\s+", " ", text).strip()
    out = []
    for i, ch in enumerate(text):
        if ch == " " and ((i > 0 and is_cjk(text[i - 1])) or (i + 1 < len(text) and is_cjk(text[i + 1]))):
            continue
        out.append(ch)
    return "".join(out)


def without_spaces(text):
    return text.replace(" ", "")


def edit_distance(a, b):
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def assign(truth_lines, units):
    """Gives every recognised unit (an engine line or a Tesseract word, with an
    axis-aligned box) to the truth line it overlaps most vertically (at least
    40 % of the truth line's height, and overlapping it horizontally within one
    line height). Returns per truth line the unit texts left to right, and the
    units that belong to no line."""
    per_line = [[] for _ in truth_lines]
    stray = []
    for text, (x0, y0, x1, y1) in units:
        best, best_ratio = None, 0.4
        for k, line in enumerate(truth_lines):
            lx0, ly0, lx1, ly1 = line["box"]
            h = ly1 - ly0
            if x1 < lx0 - h or x0 > lx1 + h:
                continue
            ratio = max(0.0, min(y1, ly1) - max(y0, ly0)) / max(1.0, min(h, y1 - y0))
            if ratio >= best_ratio:
                best, best_ratio = k, ratio
        if best is None:
            stray.append(text)
        else:
            per_line[best].append((x0, text))
    return [[t for _, t in sorted(items, key=lambda item: item[0])] for items in per_line], stray


def score(truth, units):
    """Edit operations and reference characters, with and without spaces, for
    one frame; stray units count as inserted characters."""
    per_line, stray = assign(truth["lines"], units)
    result = {"errors": 0, "chars": 0, "errorsNoSpace": 0, "charsNoSpace": 0, "stray": len(stray), "lines": []}
    by_script = {}
    for line, texts in zip(truth["lines"], per_line):
        ref = normalise(line["text"])
        hyp = normalise(" ".join(texts))
        e = edit_distance(ref, hyp)
        e_ns = edit_distance(without_spaces(ref), without_spaces(hyp))
        result["errors"] += e
        result["chars"] += len(ref)
        result["errorsNoSpace"] += e_ns
        result["charsNoSpace"] += len(without_spaces(ref))
        result["lines"].append({"truth": line["text"], "read": " ".join(texts), "errors": e, "errorsNoSpace": e_ns})
        s = by_script.setdefault(line["script"], [0, 0, 0, 0])
        s[0] += e
        s[1] += len(ref)
        s[2] += e_ns
        s[3] += len(without_spaces(ref))
    for text in stray:
        n = normalise(text)
        result["errors"] += len(n)
        result["errorsNoSpace"] += len(without_spaces(n))
        result["lines"].append({"truth": None, "read": text, "errors": len(n), "errorsNoSpace": len(without_spaces(n))})
    result["byScript"] = by_script
    return result


def rate(errors, chars):
    return 100.0 * errors / chars if chars else 0.0
