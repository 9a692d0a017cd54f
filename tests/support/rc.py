"""The pads and the sounds as launcher/padorello.rc and player/player.rc
declare them (Windows-1252 text): each pad's id, label, mnemonic, rectangle
and channel, the dialog's own rectangle, and each sound's WAVE file."""
import collections
import os
import re

from support.names import PAD_CODE, ROOT, SOUND_TABLE


def _script(name):
    with open(os.path.join(ROOT, name), encoding="cp1252") as f:
        return f.read()


# xdotool's names of the mnemonics that are not letters.
KEYSYMS = {",": "comma", ";": "semicolon", "*": "asterisk", "\u00f9": "ugrave"}

# id; label; mnemonic character and its keysym; rectangle in dialog units;
# channel (0 for "Canal 1"); the code it posts and the sound that code plays.
Pad = collections.namedtuple("Pad", "id label key keysym rect channel code sound")


def _pads(text):
    pads, channel = [], None
    control = re.compile(r'^\s*CONTROL\s+"([^"]*)",\s*(-?\d+),\s*\w+,\s*\w+,\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)',
                         re.M)
    for m in control.finditer(text):
        label, pad_id = m.group(1), int(m.group(2))
        rect = tuple(int(v) for v in m.groups()[2:])
        box = re.fullmatch(r"Canal (\d)", label)
        if box:
            channel = int(box.group(1)) - 1
            continue
        key = label[label.index("&") + 1].lower()
        code = PAD_CODE[pad_id]
        pads.append(Pad(pad_id, label, key, KEYSYMS.get(key, key), rect, channel, code, SOUND_TABLE[code]))
    return pads


_LAUNCHER = _script("launcher/padorello.rc")
PADS = _pads(_LAUNCHER)
PAD = {pad.id: pad for pad in PADS}
# The pad window's place and size in dialog units.
DIALOG = tuple(int(v) for v in re.search(r"DIALOGEX\s+(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", _LAUNCHER).groups())

# Sound id -> its WAVE file.
SOUND_FILES = {int(m.group(1)): os.path.join(ROOT, m.group(2))
               for m in re.finditer(r'^\s*(\d+)\s+WAVE\s+"([^"]+)"', _script("player/player.rc"), re.M)}
