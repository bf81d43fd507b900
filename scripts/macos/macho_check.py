#!/usr/bin/env python3
"""Checks a macOS binary made on Linux, where no Mac can run it.

  macho_check.py FILE ARCH MIN [--signed]

ARCH is arm64 or x86_64; FILE may be a universal binary, and then its ARCH slice is checked.
llvm-objdump reads the load commands: the slice must be an executable for ARCH, built for macOS
MIN (LC_BUILD_VERSION), and link /usr/lib/libSystem.B.dylib and nothing else. With --signed (an
arm64 binary: Apple silicon runs no unsigned code) its code signature must be whole: a SuperBlob
whose CodeDirectory covers every byte before the signature, every page hash recomputed here and
equal to the one recorded. Prints one line describing the slice; exits 1 with the reason when a
check fails.
"""

import hashlib
import re
import struct
import subprocess
import sys

LC_CODE_SIGNATURE = 0x1D
CPU_TYPES = {"arm64": 0x0100000C, "x86_64": 0x01000007}
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
HASHES = {1: ("sha1", 20), 2: ("sha256", 32)}


class CheckFailed(Exception):
    pass


def slice_of(data, arch):
    """The bytes of the ARCH image in data, a thin or a universal Mach-O."""
    (magic,) = struct.unpack_from(">I", data, 0)
    if magic in (0xCAFEBABE, 0xCAFEBABF):
        wide = magic == 0xCAFEBABF
        (count,) = struct.unpack_from(">I", data, 4)
        entry = 32 if wide else 20
        for i in range(count):
            at = 8 + i * entry
            if wide:
                cputype, _, offset, size = struct.unpack_from(">iiQQ", data, at)
            else:
                cputype, _, offset, size = struct.unpack_from(">iiII", data, at)
            if cputype == CPU_TYPES[arch]:
                return data[offset:offset + size]
        raise CheckFailed(f"the universal binary has no {arch} slice")
    if struct.unpack_from("<I", data, 0)[0] != 0xFEEDFACF:
        raise CheckFailed("not a 64-bit Mach-O file")
    (cputype,) = struct.unpack_from("<i", data, 4)
    if cputype != CPU_TYPES[arch]:
        raise CheckFailed(f"the binary is not for {arch} (cputype {cputype:#x})")
    return data


def code_signature_range(image):
    """(dataoff, datasize) of LC_CODE_SIGNATURE, or None."""
    ncmds, sizeofcmds = struct.unpack_from("<II", image, 16)
    at = 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", image, at)
        if cmd == LC_CODE_SIGNATURE:
            return struct.unpack_from("<II", image, at + 8)
        at += cmdsize
    return None


def check_signature(image):
    """Recomputes every page hash of the code directory; returns a short description."""
    found = code_signature_range(image)
    if found is None:
        raise CheckFailed("no LC_CODE_SIGNATURE: Apple silicon would refuse to run it")
    dataoff, datasize = found
    if dataoff + datasize > len(image):
        raise CheckFailed("the code signature runs past the end of the file")
    blob = image[dataoff:dataoff + datasize]
    magic, length, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE or length > datasize:
        raise CheckFailed("the code signature is not an embedded-signature SuperBlob")
    directory = None
    for i in range(count):
        slot, offset = struct.unpack_from(">II", blob, 12 + 8 * i)
        if slot == CSSLOT_CODEDIRECTORY:
            directory = offset
    if directory is None:
        raise CheckFailed("the code signature has no CodeDirectory")
    cd = blob[directory:]
    (magic, cd_length, version, flags, hash_offset, ident_offset, special_slots, code_slots,
     code_limit, hash_size, hash_type, _platform, page_log2) = struct.unpack_from(
         ">IIIIIIIIIBBBB", cd, 0)
    if magic != CSMAGIC_CODEDIRECTORY:
        raise CheckFailed("the CodeDirectory's magic is wrong")
    if hash_type not in HASHES or HASHES[hash_type][1] != hash_size:
        raise CheckFailed(f"unknown hash type {hash_type} of size {hash_size}")
    if code_limit != dataoff:
        raise CheckFailed(f"the signature covers {code_limit} bytes, not the {dataoff} before it")
    page = 1 << page_log2 if page_log2 else code_limit
    if code_slots != (code_limit + page - 1) // page:
        raise CheckFailed(f"{code_slots} page hashes for {code_limit} bytes in pages of {page}")
    name = HASHES[hash_type][0]
    for i in range(code_slots):
        start = i * page
        recorded = cd[hash_offset + i * hash_size:hash_offset + (i + 1) * hash_size]
        actual = hashlib.new(name, image[start:min(start + page, code_limit)]).digest()
        if recorded != actual:
            raise CheckFailed(f"page {i} (bytes {start} on) does not match its hash")
    kind = "ad-hoc" if flags & CS_ADHOC else "not ad-hoc"
    if flags & CS_LINKER_SIGNED:
        kind += ", linker-signed"
    identifier = cd[ident_offset:cd.index(b"\0", ident_offset)].decode()
    return (f"signature {kind}, {name}, {code_slots} pages of {page} bytes verified, "
            f"identifier {identifier}, CodeDirectory version {version:#x}")


def load_commands(path, arch):
    """What llvm-objdump reads in the slice: cputype, build version, libraries, signature."""
    objdump = "llvm-objdump-14"
    try:
        subprocess.run([objdump, "--version"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        objdump = "llvm-objdump"
    text = subprocess.run([objdump, "--macho", "--private-headers", f"--arch={arch}", path],
                          capture_output=True, text=True, check=True).stdout
    header = re.search(r"^\s*MH_MAGIC_64\s+(\S+)\s+\S+\s+\S+\s+(\S+)", text, re.M)
    build = re.search(r"cmd LC_BUILD_VERSION\n.*?\n\s*platform (\S+)\n\s*sdk (\S+)\n\s*minos (\S+)",
                      text)
    dylibs = re.findall(r"cmd LC_(?:LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD)_DYLIB\n.*?\n\s*name (\S+)",
                        text)
    return {
        "cputype": header.group(1) if header else None,
        "filetype": header.group(2) if header else None,
        "platform": build.group(1) if build else None,
        "sdk": build.group(2) if build else None,
        "minos": build.group(3) if build else None,
        "dylibs": dylibs,
        "signed": "cmd LC_CODE_SIGNATURE" in text,
    }


def check(path, arch, minimum, signed):
    seen = load_commands(path, arch)
    if seen["cputype"] != arch.upper() or seen["filetype"] != "EXECUTE":
        raise CheckFailed(f"llvm-objdump reads {seen['cputype']} {seen['filetype']}, "
                          f"not an {arch} executable")
    if (seen["platform"] or "").lower() != "macos" or seen["minos"] != minimum:
        raise CheckFailed(f"built for {seen['platform']} {seen['minos']}, not macos {minimum}")
    if seen["dylibs"] != ["/usr/lib/libSystem.B.dylib"]:
        raise CheckFailed(f"links {seen['dylibs']}, not libSystem alone")
    line = (f"{arch} executable, minos {seen['minos']} (sdk {seen['sdk']}), "
            f"links {' '.join(seen['dylibs'])}")
    with open(path, "rb") as f:
        image = slice_of(f.read(), arch)
    if signed or seen["signed"]:
        line += "; " + check_signature(image)
    else:
        line += "; unsigned"
    return line


def main(argv):
    if len(argv) not in (4, 5) or argv[2] not in CPU_TYPES or argv[4:] not in ([], ["--signed"]):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, arch, minimum = argv[1:4]
    try:
        print(f"{path}: {check(path, arch, minimum, argv[4:] == ['--signed'])}")
    except CheckFailed as failure:
        print(f"macho_check: {path}: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
