"""Where the built programs are, and the names of the numbers and texts that
the programs and their tests share."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("PADORELLO_BUILD", os.path.join(ROOT, "build"))
PLAYER = os.path.join(BUILD, "zqpadorello")
LAUNCHER = os.path.join(BUILD, "padorello")
POSTMSG = os.path.join(BUILD, "postmsg")
FLOOD = os.environ.get("PADORELLO_FLOOD", os.path.join(BUILD, "tests", "system", "flood"))
STROKES = os.environ.get("PADORELLO_STROKES", os.path.join(BUILD, "tests", "system", "strokes"))
GRAPH_RECORD = os.environ.get("PADORELLO_GRAPH_RECORD", os.path.join(BUILD, "tests", "system", "graph-record"))
SOUNDS = os.path.join(ROOT, "sounds")
SINK = os.environ.get("PADORELLO_SINK", "nullsink")

TITLE = " ZQPADORELLO - Version 2010.12.12"
WINDOW_NAME = "ZQPADORELLO"  # what every window of the pad window's title holds
TEMP_FILE = "zqpadorello.tmp"

NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]

WM_QUIT = 0x0012
WM_USER = 0x0400  # a pad code, in wParam
KEEPALIVE = 255   # a pad code that plays nothing and keeps the player alive
STOP_CODE = 254   # a pad code that stops what the channel plays
LOOPED_CODE = 44  # Drum Roll, which loops

RATE = 44100  # the recording's frames per second

# The player's sound table: masked pad code -> sound id.
SOUND_TABLE = {
    0: 1000, 4: 1010, 8: 1020, 12: 1030, 16: 1040, 20: 1050, 32: 1001, 36: 1011, 44: 1031,
    48: 1041, 64: 1002, 76: 1032, 80: 1042, 84: 1052, 104: 1023, 108: 1033, 112: 1043,
    164: 1015, 168: 1025, 172: 1035, 176: 1045, 192: 1006, 204: 1036, 208: 1046, 224: 1007,
    236: 1037, 240: 1047,
}

# The code each pad posts, by control id.
PAD_CODE = {
    810: 0, 811: 32, 812: 64, 813: 224, 820: 4, 821: 36, 830: 8, 831: 104, 832: 168,
    840: 12, 841: 44, 842: 76, 843: 108, 850: 16, 851: 48, 852: 80, 853: 112, 854: 176,
    860: 20, 861: 84,
}
