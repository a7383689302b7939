#!/usr/bin/env python3
"""Points an image's load-configuration directory at its _load_config_used record, which GNU ld
leaves unset. The record's address comes from the link map.

Usage: set_load_config.py IMAGE MAP
"""

import re
import struct
import sys

from pe import LOAD_CONFIG_DIRECTORY, Image


def record_address(map_text):
    # i686 symbols carry a leading underscore: __load_config_used.
    found = re.findall(r"^\s+0x([0-9a-fA-F]+)\s+_{1,2}load_config_used\s*$", map_text, re.M)
    if len(found) != 1:
        sys.exit("set_load_config: %d _load_config_used symbols in the link map" % len(found))
    return int(found[0], 16)


def main(image_path, map_path):
    with open(map_path) as f:
        address = record_address(f.read())
    with open(image_path, "rb") as f:
        data = bytearray(f.read())
    image = Image(bytes(data))
    rva = address - image.image_base
    offset = image.file_offset(rva)
    if offset is None:
        sys.exit("set_load_config: the record's address 0x%x is in no section" % address)
    size = struct.unpack_from("<I", data, offset)[0]
    struct.pack_into("<II", data, image.directories + 8 * LOAD_CONFIG_DIRECTORY, rva, size)
    with open(image_path, "wb") as f:
        f.write(data)
    flags = Image(bytes(data)).load_config()
    if flags is None:
        sys.exit("set_load_config: the record at 0x%x carries no DependentLoadFlags" % address)
    print("load config: %s, %d bytes, DependentLoadFlags 0x%x" % (image_path, flags[0], flags[1]))


if __name__ == "__main__":
    main(*sys.argv[1:3])
