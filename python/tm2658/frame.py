"""The binary frame of a display update, from the web tool to its page (frame.md beside this file
gives the layout; page/frame.js reads it)."""

import json
import struct

import numpy as np

VERSION = 2  # changes with any change of the layout; the page refuses a frame of another
PREFIX = struct.Struct("<II")  # version, length of the JSON header in bytes


def pack(header, parts):
    """The frame of `header` (a dict; its "channels" list says how long each channel's arrays are)
    and `parts`, per channel its mins, maxs and spectrum, in the channels' order."""
    head = json.dumps(header).encode()
    head += b" " * (-(PREFIX.size + len(head)) % 4)  # the float data starts on a 4-byte boundary
    data = np.concatenate(parts).astype("<f4").tobytes() if parts else b""
    return PREFIX.pack(VERSION, len(head)) + head + data


def unpack(frame):
    """The header of a frame, each channel of it given its "mins", "maxs" and "spectrum" arrays;
    ValueError for a frame of another version or whose length disagrees with its header."""
    if len(frame) < PREFIX.size:
        raise ValueError("a display frame of %d bytes is shorter than its prefix" % len(frame))
    version, n = PREFIX.unpack_from(frame)
    if version != VERSION:
        raise ValueError("a display frame of version %d, this reader takes %d" % (version, VERSION))
    header = json.loads(bytes(frame[PREFIX.size:PREFIX.size + n]))
    offset = PREFIX.size + n
    size = offset + 4 * sum(2 * c["columns"] + c["bins"] for c in header["channels"])
    if size != len(frame):
        raise ValueError("a display frame of %d bytes, its header gives %d" % (len(frame), size))
    for c in header["channels"]:
        for name, count in (("mins", c["columns"]), ("maxs", c["columns"]), ("spectrum", c["bins"])):
            c[name] = np.frombuffer(frame, dtype="<f4", count=count, offset=offset)
            offset += 4 * count
    return header
