#!/usr/bin/env python3
"""Checks what a Windows program of this tree loads: its import table may name
only the DLLs given after --startup (what its window needs at start), and
every DLL it names at all, imported or delay-loaded, must be a system DLL.

GNU ld leaves the delay-import entry of the PE header empty, so `objdump -p`
does not list delay-loaded DLLs; they are found here by their descriptors.

usage: check-imports.py EXE --startup DLL...   (exit 1 on a violation)
"""
import re
import struct
import sys

# System DLLs this tree may name; a new one is added here on purpose.
SYSTEM_DLLS = {
    "advapi32", "bcrypt", "comctl32", "comdlg32", "crypt32", "dbghelp", "dwmapi", "gdi32", "gdiplus",
    "iphlpapi", "kernel32", "msvcrt", "mpr", "ncrypt", "netapi32", "ntdll", "ole32", "oleaut32",
    "powrprof", "psapi", "rpcrt4", "secur32", "setupapi", "shcore", "shell32", "shlwapi", "ucrtbase",
    "user32", "userenv", "uxtheme", "version", "windowscodecs", "winhttp", "wininet", "winmm",
    "wintrust", "ws2_32", "wtsapi32",
}


def main(argv):
    if len(argv) < 3 or argv[2] != "--startup":
        print(__doc__, file=sys.stderr)
        return 2
    exe, startup = argv[1], {d.lower().removesuffix(".dll") for d in argv[3:]}
    data = open(exe, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        print(f"{exe}: not a PE file", file=sys.stderr)
        return 2
    nsec, optsize = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    dirs = opt + (112 if struct.unpack_from("<H", data, opt)[0] == 0x20B else 96)
    sections = []
    for i in range(nsec):
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, opt + optsize + 40 * i + 8)
        sections.append((va, max(vsize, rawsize), raw, rawsize))

    def offset(rva):
        for va, size, raw, rawsize in sections:
            if va <= rva < va + size and rva - va < rawsize:
                return raw + rva - va
        return None

    def name_at(rva):
        off = offset(rva)
        if off is None:
            return None
        end = data.find(b"\0", off, off + 260)
        text = data[off:end].decode("ascii", "replace") if end > off else ""
        return text if re.fullmatch(r"[A-Za-z0-9_.\-]+\.dll", text, re.I) else None

    imported = []
    imp_rva = struct.unpack_from("<I", data, dirs + 8)[0]
    off = offset(imp_rva) if imp_rva else None
    while off is not None:
        desc = struct.unpack_from("<IIIII", data, off)
        if not any(desc):
            break
        imported.append(name_at(desc[3]) or "?")
        off += 20

    # Delay descriptors: attributes 1 (RVAs), a DLL name, and handle, address
    # and name tables inside the image.
    delayed = []
    image_end = max(va + size for va, size, _, _ in sections)
    for va, size, raw, rawsize in sections:
        for off in range(raw, raw + rawsize - 31, 4):
            attrs, dll, hmod, iat, int_, _, _, stamp = struct.unpack_from("<8I", data, off)
            if attrs != 1 or stamp != 0 or not all(0 < r < image_end for r in (dll, hmod, iat, int_)):
                continue
            name = name_at(dll)
            if name:
                delayed.append(name)

    print("imported:", " ".join(imported))
    print("delay-loaded:", " ".join(delayed) or "(none)")
    bad = False
    for name in imported:
        if name.lower().removesuffix(".dll") not in startup:
            print(f"error: {name} is imported at start; link it with velmo_system_dlls() so it loads on first use")
            bad = True
    for name in imported + delayed:
        if name.lower().removesuffix(".dll") not in SYSTEM_DLLS:
            print(f"error: {name} is not a system DLL this program may use")
            bad = True
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
