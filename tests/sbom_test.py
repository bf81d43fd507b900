#!/usr/bin/python3
"""The release's bill of materials (packaging/sbom.py): what it says of kavo and of what is
linked in, and the namespace rule that the SPDX JSON schema does not check.

    sbom_test.py REPOSITORY_ROOT

Exits 77 (skipped) when python3-jsonschema is missing.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()
SBOM = os.path.join(ROOT, "packaging", "sbom.py")
HOMEPAGE = "https://github.com/quorvel/kavo"
URL = HOMEPAGE + "/releases/download/v0.1.0/kavo-0.1.0-linux-x86_64.tar.gz"
# What scripts/release gives on standard input: package, version, source, source version, arch.
PACKAGES = (
    "libc6-dev\t2.36-9+deb12u4\tglibc\t2.36-9+deb12u4\tamd64\n"
    "libstdc++-12-dev\t12.2.0-14\tgcc-12\t12.2.0-14\tamd64\n"
    "libgcc-12-dev\t12.2.0-14\tgcc-12\t12.2.0-14\tamd64\n"
    "libutf8proc-dev\t2.8.0-1\tutf8proc\t2.8.0-1\tamd64\n"
)


def run_sbom(*args, stdin=""):
    return subprocess.run([sys.executable, SBOM, *args], input=stdin, capture_output=True,
                          text=True, check=False)


class BillOfMaterials(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.archive = self.path("kavo-0.1.0-linux-x86_64.tar.gz", b"binary archive")
        self.source = self.path("kavo-0.1.0.tar.gz", b"source archive")

    def path(self, name, content=None):
        path = os.path.join(self.scratch.name, name)
        if content is not None:
            with open(path, "wb") as stream:
                stream.write(content)
        return path

    def write(self, packages=PACKAGES):
        out = self.path("kavo.spdx.json")
        result = run_sbom("write", "--version", "0.1.0", "--commit", "c0ffee" * 6 + "c0ff",
                          "--epoch", "1765670400", "--archive", self.archive,
                          "--source-archive", self.source, "--url", URL, "--homepage", HOMEPAGE,
                          "--distro", "debian-12", "--out", out, stdin=packages)
        return result, out

    def test_kavo_is_declared_mit_with_its_supplier_and_copyright(self):
        result, out = self.write()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, encoding="utf-8") as stream:
            document = json.load(stream)
        kavo = document["packages"][0]
        self.assertEqual(kavo["name"], "kavo")
        self.assertEqual(kavo["licenseDeclared"], "MIT")
        self.assertEqual(kavo["licenseConcluded"], "MIT")
        self.assertEqual(kavo["supplier"], "Organization: the kavo authors")
        self.assertEqual(kavo["copyrightText"], "Copyright (c) 2026 the kavo authors")
        with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as stream:
            self.assertTrue(stream.readline().startswith("MIT License"))
        # One package for each linked-in Debian package, each statically linked into kavo.
        linked = {package["name"]: package for package in document["packages"][1:]}
        self.assertEqual(sorted(linked), ["libc6-dev", "libgcc-12-dev", "libstdc++-12-dev",
                                          "libutf8proc-dev"])
        self.assertEqual(linked["libutf8proc-dev"]["licenseDeclared"], "MIT AND Unicode-DFS-2015")
        static = {relation["relatedSpdxElement"] for relation in document["relationships"]
                  if relation["relationshipType"] == "STATIC_LINK"}
        self.assertEqual(static, {package["SPDXID"] for package in linked.values()})
        # The written document passes the same checks again.
        checked = run_sbom("check", out)
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_namespace_is_an_absolute_uri_without_a_fragment_and_unique_per_archive(self):
        result, out = self.write()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, encoding="utf-8") as stream:
            first = json.load(stream)["documentNamespace"]
        self.assertNotIn("#", first)
        self.assertTrue(first.startswith(HOMEPAGE + "/spdx/kavo-0.1.0-linux-x86_64-"), first)
        with open(self.archive, "wb") as stream:
            stream.write(b"another build")
        result, out = self.write()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, encoding="utf-8") as stream:
            self.assertNotEqual(json.load(stream)["documentNamespace"], first)

    def test_check_refuses_a_namespace_the_schema_lets_through(self):
        result, out = self.write()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, encoding="utf-8") as stream:
            document = json.load(stream)
        cases = [
            # The form releases used to have: the archive's url with a '#' part.
            (URL + "#spdx-" + "c0ffee" * 6 + "c0ff", "has a '#' part"),
            ("kavo-0.1.0-linux-x86_64", "is not an absolute URI"),
            ("https://example.org/spdx/kavo 0.1.0", "is not an absolute URI"),
            ("https:///spdx/kavo-0.1.0", "is not an absolute URI"),
        ]
        for namespace, message in cases:
            with self.subTest(namespace=namespace):
                document["documentNamespace"] = namespace
                bad = self.path("bad.spdx.json")
                with open(bad, "w", encoding="utf-8") as stream:
                    json.dump(document, stream)
                checked = run_sbom("check", bad)
                self.assertEqual(checked.returncode, 1, checked.stdout)
                self.assertIn("documentNamespace: " + repr(namespace) + " " + message,
                              checked.stderr)

    def test_write_refuses_a_linked_in_package_without_a_licence_row(self):
        result, out = self.write(PACKAGES + "libfoo-dev\t1.0\tfoo\t1.0\tamd64\n")
        self.assertEqual(result.returncode, 1)
        self.assertIn("libfoo-dev (foo 1.0) is linked in, but components.tsv gives no licence "
                      "for the source package foo", result.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    try:
        import jsonschema  # noqa: F401
    except ImportError:
        print("skipped: python3-jsonschema is not installed (scripts/install-deps installs it)")
        sys.exit(77)
    unittest.main(verbosity=2)
