"""Just enough of the PE format for the exe's build and checks: headers, sections, the data
directory and the load configuration record."""

import struct

LOAD_CONFIG_DIRECTORY = 10
# Offset of DependentLoadFlags in IMAGE_LOAD_CONFIG_DIRECTORY (32-bit and 64-bit layouts).
DEPENDENT_LOAD_FLAGS_OFFSET = {0x10B: 54, 0x20B: 78}


class Image:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        sections, optional_size = struct.unpack_from("<2xH12xH", data, pe + 4)
        self.optional = pe + 24
        self.magic = struct.unpack_from("<H", data, self.optional)[0]
        if self.magic == 0x10B:
            self.image_base = struct.unpack_from("<I", data, self.optional + 28)[0]
            self.directories = self.optional + 96
        else:
            self.image_base = struct.unpack_from("<Q", data, self.optional + 24)[0]
            self.directories = self.optional + 112
        table = self.optional + optional_size
        self.sections = [struct.unpack_from("<8xIIII", data, table + 40 * i) for i in range(sections)]

    def file_offset(self, rva):
        """The file offset of `rva`; None when no section's raw data holds it."""
        for virtual_size, virtual_address, raw_size, raw_pointer in self.sections:
            if virtual_address <= rva < virtual_address + min(virtual_size or raw_size, raw_size):
                return raw_pointer + rva - virtual_address
        return None

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.directories + 8 * index)

    def load_config(self):
        """(Size, DependentLoadFlags) of the load configuration record; None when the image has
        none, or one too short to carry the flags."""
        rva, _ = self.directory(LOAD_CONFIG_DIRECTORY)
        offset = self.file_offset(rva) if rva else None
        if offset is None:
            return None
        size = struct.unpack_from("<I", self.data, offset)[0]
        flags_at = DEPENDENT_LOAD_FLAGS_OFFSET[self.magic]
        if size < flags_at + 2:
            return None
        return size, struct.unpack_from("<H", self.data, offset + flags_at)[0]
