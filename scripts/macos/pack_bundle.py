#!/usr/bin/env python3
"""Packs a folder into an MCP Bundle (a zip) whose bytes depend only on the files:

  pack_bundle.py FOLDER EPOCH OUT

Entries in sorted order, each with the time EPOCH (seconds; the commit's) and the mode 0755 for
executables or 0644, deflated at level 9.
"""

import os
import sys
import time
import zipfile


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder, epoch, out = argv[1], int(argv[2]), argv[3]
    # A zip records local time to two seconds, from 1980 on.
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
    paths = []
    for parent, _, names in os.walk(folder):
        paths += [os.path.relpath(os.path.join(parent, name), folder) for name in names]
    with zipfile.ZipFile(out, "w") as bundle:
        for path in sorted(paths):
            full = os.path.join(folder, path)
            entry = zipfile.ZipInfo(path.replace(os.sep, "/"), date_time=stamp)
            entry.create_system = 3  # Unix, so that the mode below is read
            mode = 0o755 if os.access(full, os.X_OK) else 0o644
            entry.external_attr = (0o100000 | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(full, "rb") as f:
                bundle.writestr(entry, f.read(), compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
