"""Words checked on real speech: test speech from espeak-ng and Piper, published checkpoints
through scripts/get-model, transcribe-cli on both, and the word error rates held to their bounds.

run.py --cli BUILT_CLI --root PROJECT
Speech, models and the speech environment are kept under PROJECT/.cache and reused. When the
speech tools or the models cannot be had, the test fails in CI (CI set) and is skipped elsewhere.
"""
import argparse
import array
import json
import math
import os
import re
import subprocess
import sys
import time
import wave
from pathlib import Path

import containers
import prepare
import score
from sentences import FOREIGN, INTO_ENGLISH, INTO_GERMAN, LONG_ORDER, SENTENCES

SKIP = 77  # ctest's SKIP_RETURN_CODE
SAMPLE_SENTENCE = "The cat sat on the mat and looked out of the window."  # what scripts/sample-speech says
MODELS = {  # name: get-model source and type
    "whisper-tiny-f32": ("openai/whisper-tiny", "f32"),
    "whisper-tiny-q8_0": ("openai/whisper-tiny", "q8_0"),
    "parakeet-ctc-0.6b-f16": ("nvidia/parakeet-ctc-0.6b", "f16"),
    "parakeet-tdt-0.6b-v3-f16": ("nvidia/parakeet-tdt-0.6b-v3", "f16"),
    # Q8_0: it only names languages here, and hears them as well as F16 at a little less time.
    "whisper-small-q8_0": ("openai/whisper-small", "q8_0"),
    "canary-1b-v2-q8_0": ("nvidia/canary-1b-v2", "q8_0"),
    "canary-1b-v2-f16": ("nvidia/canary-1b-v2", "f16"),
}
# What transformers' own CanaryForConditionalGeneration makes of the same clips, from
# nvidia/canary-1b-v2 at F32 (scripts/references/canary_speech.py prints these): word error of each
# language's espeak-ng sentences, and chrF of the translations. espeak-ng's voices are hard for it,
# so the class is the bound.
CANARY_CLASS = {"de": 0.068, "fr": 0.317, "es": 0.0, "it": 0.025, "de>en": 59.4, "fr>en": 33.6, "en>de": 67.7}
CHRF_BELOW_CLASS = 5.0


class Checks:
    def __init__(self):
        self.failed = []

    def bound(self, what: str, value: float, limit: float) -> None:
        ok = value <= limit
        print(f"real speech: {what}: {value:.3f} (at most {limit}){'' if ok else '  FAILED'}", flush=True)
        if not ok:
            self.failed.append(what)

    def expect(self, what: str, ok: bool, detail: str) -> None:
        print(f"real speech: {what}: {detail}{'' if ok else '  FAILED'}", flush=True)
        if not ok:
            self.failed.append(what)


def run_cli(cli: str, model: Path, files: list[Path], language: str, threads: int, form: str = "json",
            more: tuple = ()):
    cmd = [cli, "-m", str(model), "-f", form, "-t", str(threads), "-l", language, *more] + [str(f) for f in files]
    return subprocess.run(cmd, capture_output=True, text=True)


def transcribe(cli: str, model: Path, files: list[Path], language: str, threads: int, more: tuple = ()) -> list[dict]:
    t = time.monotonic()
    r = run_cli(cli, model, files, language, threads, more=more)
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        raise SystemExit(f"real speech: transcribe-cli failed ({r.returncode}) on {model.name}")
    print(f"real speech: {model.name} on {len(files)} file(s): {time.monotonic() - t:.1f} s", flush=True)
    return [json.loads(line) for line in r.stdout.splitlines()]


def silence_then_speech(clips: list[Path], out: Path, gaps: list[float]) -> tuple[list[float], float]:
    """The clips, each after the seconds of digital silence in `gaps` (as sox pads them), written to `out`;
    where each clip's sound starts (its first 10 ms louder than a fiftieth of its loudest), and the length."""
    pcm, starts, rate = array.array("h"), [], 0
    for gap, clip in zip(gaps, clips):
        with wave.open(str(clip), "rb") as w:
            rate = rate or w.getframerate()
            samples = array.array("h", w.readframes(w.getnframes()))
        pcm.extend(array.array("h", bytes(2 * int(gap * rate))))
        frame = rate // 100
        rms = [math.sqrt(sum(v * v for v in samples[i:i + frame]) / frame) for i in range(0, len(samples) - frame, frame)]
        starts.append((len(pcm) + next(i for i, r in enumerate(rms) if r > max(rms) / 50) * frame) / rate)
        pcm.extend(samples)
    pcm.extend(array.array("h", bytes(2 * rate)))
    with wave.open(str(out), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    return starts, len(pcm) / rate


WHISPER_TRY = re.compile(r"try \d+ at temperature ([-\d.]+): compression ratio ([-\d.a-z]+), "
                         r"mean log-probability ([-\d.a-z]+), no-speech probability ([-\d.a-z]+)")


def whisper_silence_and_fallback(cli: str, model: Path, speech: Path, cache: Path, threads: int, c: Checks) -> None:
    """Cues start where the speech does after long silences, though Whisper's first timestamp in a window lies at
    most 1 s in; and where every try of a window fails, the likeliest is kept, not the last."""
    clip = cache / "silence-speech.wav"
    starts, seconds = silence_then_speech(sorted((speech / "espeak").glob("*.wav"))[:3], clip, [40.0, 25.0, 37.0])
    srt = run_cli(cli, model, [clip], "en", threads, "srt")
    cues = score.srt_cues(srt.stdout) if srt.returncode == 0 else []
    # Each sentence's first cue within 1 s before its sound and never after it; no cue before that.
    firsts = [min((q["start"] for q in cues if q["start"] >= s - 1.0), default=None) for s in starts]
    ok = srt.returncode == 0 and all(f is not None and f <= s + 0.02 for f, s in zip(firsts, starts)) and \
        all(any(s - 1.0 <= q["start"] for s in starts) for q in cues)
    said = ", ".join(f"{s:.2f}" for s in starts)
    shown = ", ".join(f"{q['start']:.2f}" for q in cues)
    c.expect(f"{model.stem}, speech after 40, 25 and 37 s of silence, cues start within 1 s before it", ok,
             f"sentences at {said} s of {seconds:.1f}, cues at {shown}")

    failed, wrong = 0, []
    for lang in FOREIGN:
        for path in sorted((speech / lang).glob("*.wav")):
            r = run_cli(cli, model, [path], lang, threads, "json", ("-v",))
            tries = [tuple(map(float, t)) for t in WHISPER_TRY.findall(r.stderr)]
            if r.returncode != 0 or not tries:
                wrong.append(f"{lang}/{path.name}: exit {r.returncode}, {len(tries)} tries logged")
                continue
            if any((cr <= 2.4 and lp >= -1) or (lp < -1 and nsp > 0.6) for _, cr, lp, nsp in tries):
                continue  # a try passed, or the window was silence
            segments = json.loads(r.stdout)["segments"]
            if not segments:
                continue  # no words to say which try they came from
            failed += 1
            plain = [t for t in tries if t[1] <= 2.4] or tries
            best = max(lp for _, _, lp, _ in plain)
            kept = {(s["temperature"], s["fallbacks"]) for s in segments}
            if any(f != len(tries) - 1 or not any(abs(t - T) < 1e-3 and lp >= best - 0.006
                                                               for T, _, lp, _ in plain) for t, f in kept):
                wrong.append(f"{lang}/{path.name}: kept {sorted(kept)} of {tries}")
    # Which clips fail every try depends on the CPU's rounding; where none does, the unit tests hold the rule.
    c.expect(f"{model.stem}, espeak-ng {', '.join(FOREIGN)} sentences, where every try fails the likeliest is kept",
             not wrong, f"{failed} clips failed every try" + "".join("; " + w for w in wrong[:3]))


def canary(cli: str, models: dict, speech: Path, long: dict, threads: int, words, c: Checks) -> None:
    """canary-1b-v2: English, the four other languages against the class, translation both ways,
    and the long form's segments and subtitles, which come from the pauses the CLI cuts at."""
    q8, f16 = models["canary-1b-v2-q8_0"], models["canary-1b-v2-f16"]
    heard = {}  # (model, language): the texts of its clips
    for kind, limit in (("piper", 0.05), ("espeak", 0.10)):
        clips = sorted((speech / kind).glob("*.wav"))
        said = words(transcribe(cli, q8, clips, "en", threads))
        c.bound(f"canary-1b-v2 Q8_0, {kind} sentences, WER", score.wer(SENTENCES, said), limit)
        if kind == "espeak":
            heard[q8, "en"] = said
    heard[f16, "en"] = words(transcribe(cli, f16, sorted((speech / "espeak").glob("*.wav")), "en", threads))
    for lang in FOREIGN:
        clips = sorted((speech / lang).glob("*.wav"))
        for model in (q8, f16):
            heard[model, lang] = words(transcribe(cli, model, clips, lang, threads))
    # Q8_0 is held to our own F16 and F16 to the class over every language at once, with the spread
    # that many words allow: which word a rounding flips differs between CPUs (one of a language's
    # 44 words is 0.023), and a wrong conversion or kernel loses a large share of them all.
    truth = {"en": SENTENCES, **FOREIGN}
    tally = {m: [0, 0] for m in (q8, f16)}
    for (model, lang), said in heard.items():
        e, n = score.errors(truth[lang], said)
        tally[model][0] += e
        tally[model][1] += n
        print(f"real speech: {model.stem}, espeak-ng {lang} sentences: {e} errors in {n} words", flush=True)
    (q8_errors, n), (f16_errors, _) = tally[q8], tally[f16]
    c.bound(f"canary-1b-v2 Q8_0, espeak-ng sentences in five languages, errors above F16's {f16_errors} "
            f"in {n} words", q8_errors - f16_errors, round(score.error_spread(n, f16_errors / n), 1))
    class_errors = sum(CANARY_CLASS[lang] * len(score.normalise(t)) for lang in FOREIGN for t in FOREIGN[lang])
    errors, n = map(sum, zip(*(score.errors(FOREIGN[lang], heard[f16, lang]) for lang in FOREIGN)))
    c.bound(f"canary-1b-v2 F16, espeak-ng sentences in {len(FOREIGN)} languages, errors above the class's "
            f"{class_errors:.0f} in {n} words", errors - class_errors, round(score.error_spread(n, class_errors / n), 1))
    for model, pairs in ((q8, ["de"]), (f16, list(INTO_ENGLISH))):
        for lang in pairs:
            clips = sorted((speech / lang).glob("*.wav"))
            said = words(transcribe(cli, model, clips, lang, threads, ("--translate",)))
            c.bound(f"{model.stem}, --translate from espeak-ng {lang}, chrF below the class's "
                    f"{CANARY_CLASS[lang + '>en']}", CANARY_CLASS[lang + ">en"] - score.chrf(INTO_ENGLISH[lang], said),
                    CHRF_BELOW_CLASS)
    clips = sorted((speech / "piper").glob("*.wav"))[:len(INTO_GERMAN)]
    said = words(transcribe(cli, q8, clips, "en", threads, ("--to", "de")))
    c.bound(f"canary-1b-v2 Q8_0, --to de from Piper, chrF below the class's {CANARY_CLASS['en>de']}",
            CANARY_CLASS["en>de"] - score.chrf(INTO_GERMAN, said), CHRF_BELOW_CLASS)

    [result] = transcribe(cli, q8, [speech / "long.wav"], "en", threads)
    c.bound("canary-1b-v2 Q8_0, long form, WER",
            score.wer([" ".join(SENTENCES[i] for i in LONG_ORDER)], [result["text"]]), 0.05)
    faults = score.segment_faults(result["segments"], result["audio_seconds"])
    matched = score.starts_matched(long["starts"], result["segments"], 0.5)
    c.expect("canary-1b-v2 Q8_0, long form, segments in order with sentence starts within 0.5 s",
             not faults and matched * 10 >= 9 * len(long["starts"]),
             f"{matched} of {len(long['starts'])} starts" + "".join("; " + f for f in faults[:5]))
    srt = run_cli(cli, q8, [speech / "long.wav"], "en", threads, "srt")
    cues = score.srt_cues(srt.stdout) if srt.returncode == 0 else []
    faults = score.cue_faults(cues, long["seconds"] + 0.5, 7.0, 2, 42)
    matched = score.starts_matched(long["starts"], cues, 0.5)
    c.expect("canary-1b-v2 Q8_0, long form subtitles playable, sentence starts within 0.5 s of a cue start",
             srt.returncode == 0 and cues and not faults and matched * 10 >= 9 * len(long["starts"]),
             f"{len(cues)} cues, {matched} of {len(long['starts'])} starts" + "".join("; " + f for f in faults[:5]))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--root", required=True, type=Path)
    args = ap.parse_args()
    started = time.monotonic()
    cache = args.root / ".cache" / "real-speech"
    try:
        speech = prepare.speech(args.root, cache)
        models = prepare.models(args.root, cache, MODELS)
    except prepare.Unavailable as e:
        if os.environ.get("CI"):
            print(f"real speech: FAILED: {e}", flush=True)
            return 1
        print(f"real speech: SKIP: {e}", flush=True)
        return SKIP
    print(f"real speech: speech and models ready after {time.monotonic() - started:.1f} s", flush=True)

    threads = min(8, os.cpu_count() or 1)
    piper = sorted((speech / "piper").glob("*.wav"))
    espeak = sorted((speech / "espeak").glob("*.wav"))
    assert len(piper) == len(espeak) == len(SENTENCES)
    words = lambda results: [r["text"] for r in results]
    c = Checks()

    tiny_f32 = score.wer(SENTENCES, words(transcribe(args.cli, models["whisper-tiny-f32"], piper, "en", threads)))
    c.bound("whisper-tiny F32, Piper sentences, WER", tiny_f32, 0.10)
    tiny_q8 = score.wer(SENTENCES, words(transcribe(args.cli, models["whisper-tiny-q8_0"], piper, "en", threads)))
    c.bound("whisper-tiny Q8_0, Piper sentences, WER above F32's", tiny_q8 - tiny_f32, 0.02)
    tiny_espeak = score.wer(SENTENCES, words(transcribe(args.cli, models["whisper-tiny-f32"], espeak, "en", threads)))
    c.bound("whisper-tiny F32, espeak-ng sentences, WER", tiny_espeak, 0.35)

    long = json.loads((speech / "long.json").read_text())
    [result] = transcribe(args.cli, models["whisper-tiny-f32"], [speech / "long.wav"], "auto", threads)
    c.bound("whisper-tiny F32, long form, WER", score.wer([" ".join(SENTENCES[i] for i in LONG_ORDER)], [result["text"]]),
            0.10)
    c.expect("long form, language", result["language"] == "en", f"{result['language']!r}")
    faults = score.segment_faults(result["segments"], result["audio_seconds"])
    c.expect("long form, segments in order and inside the audio", not faults,
             f"{len(result['segments'])} segments over {result['audio_seconds']:.1f} s" + "".join("; " + f for f in faults))
    matched = score.starts_matched(long["starts"], result["segments"], 0.5)
    c.expect("long form, sentence starts within 0.5 s of a segment start", matched * 10 >= 9 * len(long["starts"]),
             f"{matched} of {len(long['starts'])}")

    # The temperature fallback samples on this clip: the same flags must give the same words.
    noisy = [run_cli(args.cli, models["whisper-tiny-f32"], [speech / "noisy_de.wav"], "auto", threads, "text")
             for _ in range(2)]
    c.expect("noisy German, two runs give the same text", noisy[0].returncode == 0 and noisy[0].stdout == noisy[1].stdout,
             " / ".join(repr(r.stdout.strip()[:60]) for r in noisy))

    whisper_silence_and_fallback(args.cli, models["whisper-tiny-f32"], speech, cache, threads, c)

    # What a first run on a fresh clone hears: the sample the README's commands speak.
    sample = cache / "sample.wav"
    made = subprocess.run([str(args.root / "scripts" / "sample-speech"), str(sample)], capture_output=True, text=True)
    c.expect("scripts/sample-speech", made.returncode == 0 and made.stdout == made.stderr == "",
             f"exit {made.returncode}{': ' + made.stderr.strip() if made.stderr else ''}")
    for name in ("whisper-tiny-f32", "parakeet-ctc-0.6b-f16"):
        [heard] = transcribe(args.cli, models[name], [sample], "auto", threads)
        c.bound(f"{name}, the sample sentence, WER", score.wer([SAMPLE_SENTENCE], [heard["text"]]), 0.0)

    parakeet = score.wer(SENTENCES, words(transcribe(args.cli, models["parakeet-ctc-0.6b-f16"], piper, "auto", threads)))
    c.bound("parakeet-ctc-0.6b F16, Piper sentences, WER", parakeet, 0.05)
    # The same sentences from the files phones, meetings and videos give.
    for kind, files in containers.make(piper, cache / "containers").items():
        heard = score.wer(SENTENCES, words(transcribe(args.cli, models["parakeet-ctc-0.6b-f16"], files, "auto", threads)))
        c.bound(f"parakeet-ctc-0.6b F16, Piper sentences as {kind}, WER above the WAV's", heard - parakeet, 0.01)

    tdt = models["parakeet-tdt-0.6b-v3-f16"]
    c.bound("parakeet-tdt-0.6b-v3 F16, Piper sentences, WER",
            score.wer(SENTENCES, words(transcribe(args.cli, tdt, piper, "auto", threads))), 0.05)
    # The long form as subtitles cut at its words, and its words in JSON.
    srt = run_cli(args.cli, tdt, [speech / "long.wav"], "auto", threads, "srt")
    cues = score.srt_cues(srt.stdout) if srt.returncode == 0 else []
    faults = score.cue_faults(cues, long["seconds"] + 0.5, 7.0, 2, 42)
    c.expect("parakeet-tdt-0.6b-v3, long form subtitles playable", srt.returncode == 0 and cues and not faults,
             f"{len(cues)} cues" + "".join("; " + f for f in faults[:5]))
    matched = score.starts_matched(long["starts"], cues, 0.5)
    c.expect("parakeet-tdt-0.6b-v3, sentence starts within 0.5 s of a cue start", matched * 10 >= 9 * len(long["starts"]),
             f"{matched} of {len(long['starts'])}")
    worded = subprocess.run([args.cli, "-m", str(tdt), "--words", "-t", str(threads), str(speech / "long.wav")],
                            capture_output=True, text=True)
    segments = json.loads(worded.stdout)["segments"] if worded.returncode == 0 else []
    faults = score.word_faults(segments)
    c.expect("parakeet-tdt-0.6b-v3, --words in order and spelling their segments",
             worded.returncode == 0 and sum(len(s["words"]) for s in segments) > 400 and not faults,
             f"{sum(len(s['words']) for s in segments)} words" + "".join("; " + f for f in faults[:5]))

    for lang, texts in FOREIGN.items():
        clips = sorted((speech / lang).glob("*.wav"))
        assert len(clips) == len(texts)
        c.bound(f"parakeet-tdt-0.6b-v3 F16, espeak-ng {lang} sentences, WER",
                score.wer(texts, words(transcribe(args.cli, tdt, clips, "auto", threads))), 0.15)
        # On one clip: espeak-ng's French is thin enough that a single sentence may pass for German.
        [named] = transcribe(args.cli, models["whisper-small-q8_0"], [speech / f"{lang}-joined.wav"], "auto", threads)
        c.expect(f"whisper-small Q8_0, espeak-ng {lang} sentences, language", named["language"] == lang,
                 repr(named["language"]))

    canary(args.cli, models, speech, long, threads, words, c)

    print(f"real speech: {time.monotonic() - started:.1f} s in all", flush=True)
    if c.failed:
        print("real speech: FAILED: " + ", ".join(c.failed), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
