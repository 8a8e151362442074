"""The same clips in the containers users have: made from the WAV clips with the ffmpeg program,
so that transcribe-cli's words from each can be held to its words from the WAV."""
import subprocess
from pathlib import Path

# name: the file's extension and ffmpeg's arguments for it; "video" puts a picture beside the sound.
KINDS = {
    "M4A": ("m4a", ["-c:a", "aac"]),
    "MP4 video": ("mp4", ["-c:a", "aac", "-c:v", "mpeg4", "video"]),
    "MKV": ("mkv", ["-c:a", "libvorbis"]),
    "WebM": ("webm", ["-c:a", "libopus", "-ar", "48000"]),
    "Opus": ("opus", ["-c:a", "libopus", "-ar", "48000"]),
}


def make(clips: list[Path], folder: Path) -> dict[str, list[Path]]:
    """Each clip in each kind, made anew: ffmpeg's encoders are the machine's own."""
    folder.mkdir(parents=True, exist_ok=True)
    made = {}
    for kind, (ext, args) in KINDS.items():
        paths = []
        for clip in clips:
            out = folder / f"{clip.stem}.{ext}"
            cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
            if "video" in args:
                # The picture lasts as long as the sound; -shortest would pad the sound to a frame.
                seconds = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                          "csv=p=0", str(clip)], capture_output=True, text=True, check=True).stdout
                cmd += ["-f", "lavfi", "-t", seconds.strip(), "-i", "testsrc=size=64x48:rate=10"]
            cmd += ["-i", str(clip)] + [a for a in args if a != "video"] + [str(out)]
            subprocess.run(cmd, check=True)
            paths.append(out)
        made[kind] = paths
    return made
