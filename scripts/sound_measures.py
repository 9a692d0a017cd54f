"""Measures of a percussion sound that stand in for the ear, shared by
scripts/sound-compare and scripts/sound-sheet. A sound is a mono float array
at RATE frames per second, full scale 1."""
import glob
import os
import struct
import subprocess

import numpy as np
from scipy.signal import resample_poly

RATE = 22050
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
FLOOR_DB = -60.0
# Where bank_sound reads our sounds; scripts/sound-compare --sounds DIR sets another.
SOUNDS = os.path.join(ROOT, "sounds")

# Each line: id, title, side. The side is where the sound plays; a one-sided
# sound is measured on that side.
BANK = [
    (1000, "Bass Drum", "both"), (1001, "H Tom 1", "both"), (1002, "B Tom 1", "both"),
    (1006, "Bass Drum 2, no pad", "both"), (1007, "Elec Drum", "both"),
    (1010, "Hi-Hat Close", "right"), (1011, "Hi-Hat Open", "right"),
    (1015, "Hi-Hat Close 2, no pad", "right"), (1020, "Cymbal", "left"),
    (1023, "Tambourin", "left"), (1025, "Maracas 1", "left"), (1030, "Snare Drum", "both"),
    (1031, "Drum Roll, looped", "both"), (1032, "Brush", "both"), (1033, "Rim Shot", "both"),
    (1035, "Brush 2, no pad", "both"), (1036, "Rim Shot 2, no pad", "both"),
    (1037, "Snare Drum 2, no pad", "both"), (1040, "Maracas 2", "right"),
    (1041, "Tambourin", "right"), (1042, "H Tom 2", "right"), (1043, "B Tom 2", "right"),
    (1045, "Claves", "right"), (1046, "H Tom 2 copy, no pad", "right"),
    (1047, "B Tom 2 copy, no pad", "right"), (1050, "Cow Bell", "left"),
    (1052, "Hand Clap", "left"),
]


def bank_sound(sound_id, side):
    """The sounding side of one of our 8-bit stereo files, in steps / 128."""
    (path,) = glob.glob(os.path.join(SOUNDS, "%d-*.wav" % sound_id))
    with open(path, "rb") as f:
        data = np.frombuffer(f.read()[44:], dtype=np.uint8)
    channel = data[1::2] if side == "right" else data[0::2]
    return (channel.astype(float) - 128) / 128


def _resampled(x, rate):
    if rate == RATE:
        return x
    g = np.gcd(int(rate), RATE)
    return resample_poly(x, RATE // g, int(rate) // g)


def _gus_patch(path):
    """The first sample of a GUS patch (.pat), as float at its own rate."""
    with open(path, "rb") as f:
        data = f.read()
    at = 239  # file, instrument and layer headers
    length, = struct.unpack_from("<I", data, at + 8)
    rate, = struct.unpack_from("<H", data, at + 20)
    modes = data[at + 55]
    raw = data[at + 96: at + 96 + length]
    wide, unsigned = modes & 1, modes & 2
    x = np.frombuffer(raw, dtype="<u2" if wide and unsigned else "<i2" if wide else
                      np.uint8 if unsigned else np.int8).astype(float)
    if unsigned:
        x -= 32768 if wide else 128
    return x / (32768 if wide else 128), rate


def load_reference(path):
    """Any kit sample, mixed to mono at RATE."""
    if path.endswith(".pat"):
        x, rate = _gus_patch(path)
        return _resampled(x, rate)
    raw = subprocess.run(["sox", "-V1", path, "-t", "raw", "-e", "float", "-b", "32", "-c", "1",
                          "-r", str(RATE), "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype="<f4").astype(float)


def trimmed(x):
    """From the first frame above -40 dB of the peak: kit samples may start late."""
    peak = np.max(np.abs(x)) if len(x) else 0
    if peak == 0:
        return x
    (loud,) = np.nonzero(np.abs(x) > peak / 100)
    return x[loud[0]:]


def envelope_db(x, window_s=0.002, hop_s=0.001):
    """Level of each 2 ms window (1 ms apart), in dB under the loudest."""
    return _db(levels(x, int(window_s * RATE))[::int(hop_s * RATE)])


def levels(x, window):
    """Root mean square of every run of `window` frames."""
    sums = np.concatenate(([0.0], np.cumsum(x ** 2)))
    return np.sqrt(np.maximum(sums[window:] - sums[:-window], 0) / window)


def _db(levels):
    top = levels.max() if levels.size and levels.max() > 0 else 1
    return 20 * np.log10(np.maximum(levels / top, 10 ** (FLOOR_DB / 20)))


def decay_ms(env, down):
    """Time from the loudest window to the last one above -down dB, or None
    when the sound ends above that (it is cut, or fixed in length)."""
    top = int(np.argmax(env))
    above = np.nonzero(env > -down)[0]
    last = above[-1]
    if last == len(env) - 1:
        return None
    return float(last - top)


def spectrum(x):
    power = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    return np.fft.rfftfreq(len(x), 1 / RATE), power


def centroid_hz(x):
    f, p = spectrum(x)
    return float(np.sum(f * p) / np.sum(p))


def rolloff_hz(x, share=0.85):
    f, p = spectrum(x)
    cumulative = np.cumsum(p)
    return float(f[np.searchsorted(cumulative, share * cumulative[-1])])


def flatness(x):
    """Geometric over arithmetic mean of the power from 100 Hz to 10 kHz: near 0
    for a few clear partials, near 1 for white noise."""
    f, p = spectrum(x)
    band = p[(f >= 100) & (f <= 10000)] + 1e-20
    return float(np.exp(np.mean(np.log(band))) / np.mean(band))


def strongest_hz(x, low=30, high=4000):
    if len(x) < 64:
        return None
    padded = np.zeros(max(len(x), RATE // 2))
    padded[:len(x)] = x * np.hanning(len(x))
    f = np.fft.rfftfreq(len(padded), 1 / RATE)
    p = np.abs(np.fft.rfft(padded))
    band = (f >= low) & (f <= high)
    return float(f[band][np.argmax(p[band])])


def pitch_track(x, window_s=0.025):
    """Strongest frequency of the first and of the last 25 ms."""
    w = int(window_s * RATE)
    return strongest_hz(x[:w]), strongest_hz(x[-w:])


def bursts(x):
    """Onsets: a millisecond much louder than the four before it (the drum
    roll's strokes, the hand clap's hands, the tambourine's jingles)."""
    ms = RATE // 1000
    onsets, at = [], 0
    while at < len(x) - ms:
        now = np.sqrt(np.mean(x[at:at + ms] ** 2))
        before = np.sqrt(np.mean(x[max(0, at - 4 * ms):at] ** 2)) if at else 0
        if now > 2.5 * before and now > 0.02 * np.max(np.abs(x)):
            onsets.append(at / ms)
            at += 5 * ms
        else:
            at += ms
    return onsets


def end_db(x):
    """Level of the last 2 ms under the loudest 2 ms."""
    return float(_db(levels(x, int(0.002 * RATE)))[-1])


def cut_db(x):
    """Level of the 2 ms that end 12 ms before the end, under the loudest 2 ms:
    where a sound of ours starts its fade, how far it has decayed; for a kit
    sample cut at our length, how far it has decayed when it is cut."""
    window = int(0.002 * RATE)
    db = _db(levels(x, window))
    at = len(x) - int(0.012 * RATE) - window
    return float(db[max(at, 0)])


def measures(x):
    env = envelope_db(x)
    start, end = pitch_track(x)
    return {
        "ms": 1000 * len(x) / RATE,
        "rise": float(np.argmax(env)),
        "d20": decay_ms(env, 20),
        "d40": decay_ms(env, 40),
        "centroid": centroid_hz(x),
        "rolloff": rolloff_hz(x),
        "flatness": flatness(x),
        "pitch": (start, end),
        "bursts": bursts(x),
        "end": end_db(x),
        "cut": cut_db(x),
    }
