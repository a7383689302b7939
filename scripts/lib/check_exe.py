"""Static checks of the shipped Windows executable (it cannot run on this machine).

Checks: an i386 PE for the Windows GUI subsystem; imports only from system DLLs; a version
resource whose fixed record and string table both say 1.1.0.0; an application manifest asking
for asInvoker; a load configuration whose DependentLoadFlags resolve the imports from System32
only (the exe runs as LocalSystem from a folder an administrator chose, and a DLL planted there
must not be loaded), read both by pe.py, which the post-link step writes it with, and by Debian's
pefile, a parser of its own, with the size a 32-bit image's record and its directory entry must
have; a size of at most 1.5 MiB. Prints one line per check and "N passed, N failed".
"""

import re
import struct
import subprocess
import sys

from pe import Image

SYSTEM_DLLS = {
    "kernel32.dll", "advapi32.dll", "shell32.dll", "user32.dll", "ws2_32.dll", "mswsock.dll",
    "wtsapi32.dll", "userenv.dll", "version.dll", "msvcrt.dll", "ntdll.dll", "ole32.dll",
    # GetExtendedTcpTable: the service finds which process, and so which session, is asking.
    "iphlpapi.dll",
}
MAX_SIZE = 1536 * 1024
VERSION = (1, 1, 0, 0)
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
# The PE format: the data directory entry of an x86 image's load configuration gives the record's
# size, which the loader takes as a version check and which must be 64 for x86 images.
X86_LOAD_CONFIG_SIZE = 64
DEBIAN_PYTHON_PACKAGES = "/usr/lib/python3/dist-packages"


def objdump(path):
    return subprocess.run(["i686-w64-mingw32-objdump", "-p", path], capture_output=True,
                          text=True, check=True).stdout


def fixed_versions(data):
    """(file version, product version) from the VS_FIXEDFILEINFO record."""
    # The record follows the resource's "VS_VERSION_INFO" key (the code may hold the signature
    # as a constant too).
    key = data.find("VS_VERSION_INFO".encode("utf-16-le"))
    i = data.find(struct.pack("<I", 0xFEEF04BD), key) if key >= 0 else -1
    if i < 0:
        return None
    fields = struct.unpack_from("<13I", data, i)
    def split(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    return split(fields[2], fields[3]), split(fields[4], fields[5])


def string_value(data, key):
    """A StringFileInfo value: key, NUL, padding to 4 bytes, value - all UTF-16LE."""
    m = re.search(re.escape(key.encode("utf-16-le")) + b"\x00\x00(?:\x00\x00)?((?:[^\x00].|\x00[^\x00])*?)\x00\x00",
                  data, re.S)
    return m.group(1).decode("utf-16-le", "replace") if m else None


def import_pefile():
    """Debian's pefile; from Debian's own module folder when python3 is another interpreter."""
    try:
        import pefile
    except ImportError:
        sys.path.append(DEBIAN_PYTHON_PACKAGES)
        import pefile
    return pefile


def pefile_load_config(path):
    """(record Size, its directory entry's Size, DependentLoadFlags) as pefile reads them; the
    field is Reserved1 in pefile's older releases, as in older headers. Raises on a missing
    record."""
    pefile = import_pefile()
    image = pefile.PE(path, fast_load=True)
    entry = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]
    image.parse_data_directories(directories=[entry])
    record = image.DIRECTORY_ENTRY_LOAD_CONFIG.struct
    flags = getattr(record, "DependentLoadFlags", None)
    if flags is None:
        flags = record.Reserved1
    return record.Size, image.OPTIONAL_HEADER.DATA_DIRECTORY[entry].Size, flags


def independent_load_config_check(path):
    """The name and result of the second reading."""
    try:
        size, entry_size, flags = pefile_load_config(path)
    except Exception as e:  # noqa: BLE001  (a missing package or record fails the check)
        return "load config as pefile reads it: %s" % e, False
    return ("load config as pefile reads it: %d bytes, directory entry %d, DependentLoadFlags 0x%x"
            % (size, entry_size, flags),
            size == entry_size == X86_LOAD_CONFIG_SIZE and flags == LOAD_LIBRARY_SEARCH_SYSTEM32)


def main(path):
    dump = objdump(path)
    with open(path, "rb") as f:
        data = f.read()
    checks = []
    checks.append(("i386 PE", "file format pei-i386" in dump))
    checks.append(("GUI subsystem", re.search(r"Subsystem\s+00000002\s+\(Windows GUI\)", dump)
                   is not None))
    dlls = sorted(set(d.lower() for d in re.findall(r"DLL Name: (\S+)", dump)))
    foreign = [d for d in dlls if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-")]
    checks.append(("system DLL imports only (%s)" % ", ".join(dlls), not foreign and bool(dlls)))
    versions = fixed_versions(data)
    checks.append(("fixed file and product version 1.1.0.0",
                   versions is not None and versions[0] == VERSION and versions[1] == VERSION))
    checks.append(("string table FileVersion and ProductVersion 1.1.0.0",
                   string_value(data, "FileVersion") == "1.1.0.0" and
                   string_value(data, "ProductVersion") == "1.1.0.0"))
    checks.append(("manifest asks for asInvoker", b'level="asInvoker"' in data))
    load_config = Image(data).load_config()
    checks.append(("imports from System32 only (load config %s)" %
                   ("none" if load_config is None else
                    "of %d bytes, DependentLoadFlags 0x%x" % load_config),
                   load_config is not None and load_config[0] == X86_LOAD_CONFIG_SIZE and
                   load_config[1] == LOAD_LIBRARY_SEARCH_SYSTEM32))
    checks.append(independent_load_config_check(path))
    checks.append(("size %d bytes <= %d" % (len(data), MAX_SIZE), len(data) <= MAX_SIZE))
    failed = 0
    for name, ok in checks:
        print("%s  %s" % ("ok  " if ok else "FAIL", name))
        failed += not ok
    print("exe checks: %d passed, %d failed" % (len(checks) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
