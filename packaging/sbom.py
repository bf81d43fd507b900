#!/usr/bin/python3
"""Writes the SPDX 2.3 bill of materials of a kavo release archive and checks it.

scripts/release runs it with the linked-in Debian packages on standard input, one a line:
package, version, source package, source version, architecture (tab-separated). Each source
package must have a row in components.tsv beside this file, which gives its licence. A sixth
column "npm:NAME@VERSION" marks a component taken from that npm package instead (the macOS
archive's libc++ and compiler runtime, which come with zig), and --linked says how kavo holds
its components when "linked fully static" is not so. The
document is checked against the SPDX 2.3 JSON schema kept beside this file (with Debian's
python3-jsonschema), and its namespace against the rule the schema cannot express, before it
is written; a document that fails is not written.

    sbom.py write --version V --commit C --epoch S --archive A --source-archive S --url U
                  --homepage H --distro debian-12 --out FILE < packages
    sbom.py check FILE            # only the checks, of a document already written

kavo's own licence is MIT; its copyright line is read from LICENSE in the same source tree.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "spdx-schema-2.3.json")
LICENSE = os.path.join(HERE, os.pardir, "LICENSE")
KAVO_LICENSE = "MIT"
KAVO_SUPPLIER = "Organization: the kavo authors"


def fail(message):
    print("sbom: " + message, file=sys.stderr)
    sys.exit(1)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def read_components():
    licences = {}
    with open(os.path.join(HERE, "components.tsv"), encoding="utf-8") as table:
        for line in table:
            if line.startswith("#") or not line.strip():
                continue
            source, _, expression, texts, _, note = line.rstrip("\n").split("\t")
            licences[source] = (expression, texts.split(), note)
    return licences


def spdx_id(name):
    # SPDX ids allow letters, digits, '.' and '-'; "libstdc++" becomes "libstdcxx".
    return "SPDXRef-Package-" + re.sub(r"[^A-Za-z0-9.-]", "-", name.replace("+", "x"))


def purl(package, version, arch, distro):
    quote = lambda text: urllib.parse.quote(text, safe="")
    return f"pkg:deb/debian/{quote(package)}@{quote(version)}?arch={arch}&distro={distro}"


def npm_purl(name_at_version):
    name, _, version = name_at_version.rpartition("@")
    return "pkg:npm/" + urllib.parse.quote(name, safe="/") + "@" + urllib.parse.quote(version)


def copyright_line():
    with open(LICENSE, encoding="utf-8") as stream:
        for line in stream:
            if line.startswith("Copyright"):
                return line.strip()
    fail(f"{LICENSE} has no Copyright line")


def namespace_errors(document):
    # SPDX wants the namespace to be an absolute URI with no '#' part (a document's elements
    # are named by appending '#' and their SPDXID to it). The JSON schema's "uri" format does
    # not check that, and SPDX's own validator refuses a document that breaks it.
    namespace = document.get("documentNamespace", "")
    parts = urllib.parse.urlsplit(namespace)
    if "#" in namespace:
        return [f"documentNamespace: {namespace!r} has a '#' part"]
    web = parts.scheme in ("http", "https")
    if (not parts.scheme or not (parts.netloc or parts.path) or (web and not parts.netloc)
            or re.search(r"[\s<>\"{}|\\^`]", namespace)):
        return [f"documentNamespace: {namespace!r} is not an absolute URI"]
    return []


def schema_errors(document):
    try:
        import jsonschema
    except ImportError:
        fail("python3-jsonschema is missing (scripts/install-deps installs it)")
    with open(SCHEMA, encoding="utf-8") as stream:
        schema = json.load(stream)
    validator = jsonschema.Draft7Validator(schema)
    return sorted(
        "/".join(str(part) for part in error.absolute_path) + ": " + error.message
        for error in validator.iter_errors(document)
    ) + namespace_errors(document)


def write(args):
    licences = read_components()
    packages = []
    seen = set()
    for line in sys.stdin:
        if not line.strip():
            continue
        fields = line.rstrip("\n").split("\t")
        package, version, source, source_version, arch = fields[:5]
        npm = fields[5][len("npm:"):] if len(fields) > 5 and fields[5].startswith("npm:") else None
        if package in seen:
            continue
        seen.add(package)
        if source not in licences:
            fail(f"{package} ({source} {source_version}) is linked in, but components.tsv "
                 f"gives no licence for the source package {source}")
        expression, texts, note = licences[source]
        packages.append({
            "SPDXID": spdx_id(package),
            "name": package,
            "versionInfo": version,
            "supplier": "NOASSERTION" if npm else "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "sourceInfo": (f"{source} {source_version}, from the npm package {npm}" if npm
                           else f"Debian source package {source} {source_version}"),
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": expression,
            "licenseComments": note + " Texts in the archive: share/doc/kavo/licenses/"
                               + ", share/doc/kavo/licenses/".join(texts) + ".",
            "copyrightText": "NOASSERTION",
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator": npm_purl(npm) if npm else purl(package, version, arch,
                                                                   args.distro),
            }],
            "primaryPackagePurpose": "LIBRARY",
        })
    if not packages:
        fail("no linked-in packages were given")
    packages.sort(key=lambda package: package["name"])

    archive_name = os.path.basename(args.archive)
    source_name = os.path.basename(args.source_archive)
    created = datetime.datetime.fromtimestamp(args.epoch, datetime.timezone.utc)
    archive_sha = sha256_of(args.archive)
    document_name = os.path.splitext(os.path.splitext(archive_name)[0])[0]
    kavo = {
        "SPDXID": "SPDXRef-Package-kavo",
        "name": "kavo",
        "versionInfo": args.version,
        "packageFileName": archive_name,
        "supplier": KAVO_SUPPLIER,
        "downloadLocation": args.url,
        "homepage": args.homepage,
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": archive_sha}],
        "sourceInfo": f"built from {source_name} (SHA256 {sha256_of(args.source_archive)}), "
                      f"commit {args.commit}, {args.linked}",
        "licenseConcluded": KAVO_LICENSE,
        "licenseDeclared": KAVO_LICENSE,
        "copyrightText": copyright_line(),
        "primaryPackagePurpose": "APPLICATION",
    }
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": document_name,
        # Unique for each document: the archive's digest changes with anything linked into it.
        "documentNamespace": f"{args.homepage}/spdx/{document_name}-{archive_sha}",
        "creationInfo": {
            "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": ["Tool: kavo-scripts/release"],
            "comment": args.comment,
        },
        "documentDescribes": ["SPDXRef-Package-kavo"],
        "packages": [kavo] + packages,
        "relationships": [{
            "spdxElementId": "SPDXRef-DOCUMENT",
            "relationshipType": "DESCRIBES",
            "relatedSpdxElement": "SPDXRef-Package-kavo",
        }] + [{
            "spdxElementId": "SPDXRef-Package-kavo",
            "relationshipType": "STATIC_LINK",
            "relatedSpdxElement": package["SPDXID"],
        } for package in packages],
    }
    errors = schema_errors(document)
    if errors:
        fail("the bill of materials is not valid SPDX 2.3:\n  " + "\n  ".join(errors))
    with open(args.out, "w", encoding="utf-8") as stream:
        json.dump(document, stream, indent=2, ensure_ascii=False)
        stream.write("\n")


def check(args):
    with open(args.file, encoding="utf-8") as stream:
        document = json.load(stream)
    errors = schema_errors(document)
    if errors:
        fail(f"{args.file} is not valid SPDX 2.3:\n  " + "\n  ".join(errors))
    if document.get("spdxVersion") != "SPDX-2.3":
        fail(f"{args.file} is not an SPDX 2.3 document")
    print(f"{args.file}: valid SPDX 2.3 ({len(document['packages'])} packages)")


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    writing = commands.add_parser("write")
    for name in ("version", "commit", "archive", "source-archive", "url", "homepage", "distro",
                 "out"):
        writing.add_argument("--" + name, required=True)
    writing.add_argument("--epoch", type=int, required=True)
    writing.add_argument("--linked", default="linked fully static")
    writing.add_argument("--comment", default="The packages are those dpkg names as the owners "
                         "of the files the linker read; their versions are those installed when "
                         "the release was built.")
    checking = commands.add_parser("check")
    checking.add_argument("file")
    args = parser.parse_args()
    write(args) if args.command == "write" else check(args)


if __name__ == "__main__":
    main()
