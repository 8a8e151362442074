"""Word error rate after a plain normalisation, and the checks on segment times."""
import math
import re
import unicodedata

_ONES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
         "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"]
_TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]


def spell(n: int) -> str:
    """A whole number as the sentences spell it: 42 -> "forty two", 1300 -> "one thousand three hundred"."""
    if n < 20:
        return _ONES[n]
    if n < 100:
        return _TENS[n // 10] + ("" if n % 10 == 0 else " " + _ONES[n % 10])
    for size, name in ((1_000_000, "million"), (1000, "thousand"), (100, "hundred")):
        if n >= size:
            head, rest = divmod(n, size)
            return spell(head) + " " + name + ("" if rest == 0 else " " + spell(rest))
    raise AssertionError(n)


def normalise(text: str) -> list[str]:
    """Lower case, digits spelled out, every mark but letters (accented ones too) and digits a word break."""
    text = re.sub(r"(?<=\d),(?=\d{3})", "", unicodedata.normalize("NFC", text).lower())  # 1,000
    text = re.sub(r"\d+", lambda m: " " + spell(int(m.group())) + " ", text)
    text = text.replace("'", "").replace("\u2019", "")
    return re.sub(r"[\W_]+", " ", text).split()


def edits(ref: list[str], hyp: list[str]) -> int:
    """Word-level Levenshtein distance."""
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


def wer(refs: list[str], hyps: list[str]) -> float:
    """Errors over all reference words, each pair aligned on its own."""
    assert len(refs) == len(hyps)
    words = sum(len(normalise(r)) for r in refs)
    return sum(edits(normalise(r), normalise(h)) for r, h in zip(refs, hyps)) / words


def errors(refs: list[str], hyps: list[str]) -> tuple[int, int]:
    """Word errors and reference words over all pairs."""
    assert len(refs) == len(hyps)
    return (sum(edits(normalise(r), normalise(h)) for r, h in zip(refs, hyps)),
            sum(len(normalise(r)) for r in refs))


def error_spread(words: int, rate: float) -> float:
    """Three standard deviations of the error count over `words` words at `rate`, at least two words:
    how far two honest runs of the same weights may drift apart on this many words, where a wrong
    conversion drifts by a large share of them."""
    return max(2.0, 3.0 * math.sqrt(words * rate * (1.0 - rate)))


def chrf(refs: list[str], hyps: list[str], order: int = 6, beta: float = 2.0) -> float:
    """Corpus chrF (0 to 100): character n-gram precision and recall up to `order`, spaces dropped,
    statistics summed over the pairs, recall weighted `beta` times precision."""
    from collections import Counter
    assert len(refs) == len(hyps)
    match = [0] * order
    ref_total = [0] * order
    hyp_total = [0] * order
    for r, h in zip(refs, hyps):
        r, h = re.sub(r"\s+", "", unicodedata.normalize("NFC", r)), re.sub(r"\s+", "", unicodedata.normalize("NFC", h))
        for n in range(1, order + 1):
            rg = Counter(r[i:i + n] for i in range(len(r) - n + 1))
            hg = Counter(h[i:i + n] for i in range(len(h) - n + 1))
            match[n - 1] += sum((rg & hg).values())
            ref_total[n - 1] += sum(rg.values())
            hyp_total[n - 1] += sum(hg.values())
    ps = [m / t for m, t in zip(match, hyp_total) if t]
    rs = [m / t for m, t in zip(match, ref_total) if t]
    p, r = (sum(ps) / len(ps) if ps else 0.0), (sum(rs) / len(rs) if rs else 0.0)
    if p + r == 0:
        return 0.0
    return 100 * (1 + beta ** 2) * p * r / (beta ** 2 * p + r)


def segment_faults(segments: list[dict], audio_seconds: float) -> list[str]:
    """What is wrong with the segments' order and bounds."""
    faults = []
    last_end = 0.0
    for i, s in enumerate(segments):
        if not 0 <= s["start"] <= s["end"] <= audio_seconds + 1e-6:
            faults.append(f"segment {i} [{s['start']}, {s['end']}] lies outside [0, {audio_seconds}] or ends first")
        if s["start"] < last_end - 1e-6:
            faults.append(f"segment {i} starts at {s['start']}, before the one before it ends at {last_end}")
        last_end = max(last_end, s["end"])
    return faults


def starts_matched(true_starts: list[float], segments: list[dict], within: float) -> int:
    """How many true starts have a segment start within `within` seconds."""
    starts = [s["start"] for s in segments]
    return sum(1 for t in true_starts if starts and min(abs(t - s) for s in starts) <= within)


def srt_cues(text: str) -> list[dict]:
    """The cues of an SRT file: start and end in seconds and their lines."""
    def seconds(t: str) -> float:
        h, m, rest = t.split(":")
        sec, milli = rest.split(",")
        return (int(h) * 60 + int(m)) * 60 + int(sec) + int(milli) / 1000
    cues = []
    for block in text.strip().split("\n\n"):
        lines = block.split("\n")
        start, end = lines[1].split(" --> ")
        cues.append({"start": seconds(start), "end": seconds(end), "lines": lines[2:]})
    return cues


def cue_faults(cues: list[dict], audio_seconds: float, longest: float, lines: int, width: int) -> list[str]:
    """What no player shows well: cues out of order or without length, too long, too many or too wide lines."""
    faults = []
    last_end = 0.0
    for i, c in enumerate(cues):
        if not last_end <= c["start"] < c["end"] <= audio_seconds + 1e-3:
            faults.append(f"cue {i + 1} [{c['start']}, {c['end']}] is out of order, empty or past the audio")
        if c["end"] - c["start"] > longest:
            faults.append(f"cue {i + 1} lasts {c['end'] - c['start']:.2f} s")
        if len(c["lines"]) > lines or any(len(l) > width for l in c["lines"]):
            faults.append(f"cue {i + 1} has lines {c['lines']!r}")
        last_end = c["end"]
    return faults


def word_faults(segments: list[dict]) -> list[str]:
    """Words out of order, outside their segment, or not spelling its text."""
    faults = []
    for i, s in enumerate(segments):
        words = s.get("words", [])
        if "".join(w["text"] for w in words) != s["text"]:
            faults.append(f"segment {i}: the words do not spell its text")
        last = s["start"]
        for w in words:
            if not last <= w["start"] <= w["end"] <= s["end"] + 1e-6:
                faults.append(f"segment {i}: word {w['text']!r} at [{w['start']}, {w['end']}] is out of place")
            last = w["start"]
    return faults
