"""The man page as a terminal shows it (plain text, no bold): every pad with
its key, one entry for each message box's caption, and the desktop's scale."""
import os
import re
import subprocess
import unittest

from support.names import ROOT
from support.rc import PADS

PAGE = os.path.join(ROOT, "desktop", "padorello.6")


def plain():
    out = subprocess.run(["groff", "-t", "-man", "-Tutf8", "-P-cbu", PAGE], check=True,
                         capture_output=True, env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
    return out.decode("utf-8")


def section(text, name):
    found = re.search(r"^%s\n(.*?)(?=^\S)" % re.escape(name), text, re.M | re.S)
    return found.group(1) if found else ""


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = plain()

    def test_every_pad_with_its_key(self):
        keys = " ".join(section(self.text, "KEYS").split())
        for pad in PADS:
            name = " ".join(pad.label.split("(")[0].split())
            with self.subTest(name):
                self.assertIn("%s (%s)" % (name, pad.key), keys)

    def test_one_diagnostics_entry_for_each_box(self):
        tags = re.findall(r"^ {7}(\S.*)$", section(self.text, "DIAGNOSTICS"), re.M)
        entries = [t for t in tags if not t.startswith("Failures") and not t.startswith("play,")]
        captions = [c.strip() for entry in entries for c in entry.split(",")]
        self.assertEqual(sorted(c.lower() for c in captions), ["avertissement", "erreur", "erreur"])
        self.assertEqual(len(entries), 2, entries)

    def test_the_desktops_scale(self):
        for name in ("Xft.dpi", "GDK_SCALE"):
            self.assertIn(name, self.text)


if __name__ == "__main__":
    unittest.main()
