#!/usr/bin/python3
"""The layering check on small trees: the real table with one fault planted at a time, and the
CMake side refusing a library that declares a folder above it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-layers")


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


class Tree:
    """A tree with the project's table and one clean file per folder in use."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="selvaro-layers-")
        os.makedirs(os.path.join(self.root, "cmake"))
        shutil.copy(os.path.join(ROOT, "cmake", "Layers.txt"), os.path.join(self.root, "cmake"))
        write(self.root, "security/base/SBTypes.h", "#pragma once\n#include <vector>\n")
        write(self.root, "security/base/internal/Tables.h", "#pragma once\n")
        write(self.root, "security/base/SBTypes.cpp",
              '#include "security/base/SBTypes.h"\n#include "security/base/internal/Tables.h"\n')
        write(self.root, "security/asn1/SBASN1.h", '#include "security/base/SBTypes.h"\n')
        write(self.root, "security/crypto/SBRSA.h", '#include "security/asn1/SBASN1.h"\n')
        write(self.root, "security/crypto/internal/Core.h", "#pragma once\n")
        write(self.root, "security/pki/SBX509.h",
              '#include "security/crypto/SBRSA.h"\n#include "security/base/SBTypes.h"\n')
        write(self.root, "security/xml/SBXMLCore.h", '#include "security/base/SBTypes.h"\n')
        write(self.root, "platform/soap/SOAP.h", '#include "security/xml/SBXMLCore.h"\n')
        write(self.root, "app/Form.h", '#include <QWidget>\n#include "platform/soap/SOAP.h"\n')

    def run(self):
        r = subprocess.run([CHECK, self.root], capture_output=True, text=True)
        return r.returncode, r.stdout

    def close(self):
        shutil.rmtree(self.root)


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)

    def test_clean_tree_passes(self):
        self.assertEqual(self.tree.run(), (0, ""))

    def test_each_fault_is_named(self):
        cases = [
            # (file, include line, words the report must hold)
            ("security/crypto/SBKey.h", '#include "security/pki/SBX509.h"', "security/pki is not below security/crypto"),
            ("security/base/SBOid.h", '#include "security/asn1/SBASN1.h"', "security/asn1 is not below security/base"),
            ("security/xml/SBXMLSig.h", '#include "security/pki/SBX509.h"', "security/pki is not below security/xml"),
            ("platform/soap/Env.cpp", '#include "security/crypto/SBRSA.h"', "security/crypto is not below platform/soap"),
            ("security/pki/SBStore.cpp", '#include "security/crypto/internal/Core.h"', "internal/ of security/crypto"),
            ("security/pki/SBName.h", '#include "app/Form.h"', "app is no library folder"),
            ("security/xml/SBXMLView.h", "#include <QString>", "Qt under security/"),
            ("platform/http/Client.cpp", "#  include <QtCore/QUrl>", "Qt under platform/"),
            ("security/newfolder/X.h", '#include "security/base/SBTypes.h"', "security/newfolder has no line"),
            # The consumers of the libraries may use any of them, but none's internal/.
            ("app/Form.cpp", '#include "security/crypto/internal/Core.h"', "internal/ of security/crypto"),
            ("tools/probe/Probe.cpp", '#include "security/base/internal/Tables.h"', "internal/ of security/base"),
            ("fuzz/fuzz_x.cpp", '#include "security/crypto/internal/Core.h"', "internal/ of security/crypto"),
            ("bench/bench_x.cpp", '#include "security/crypto/internal/Core.h"', "internal/ of security/crypto"),
            # Only the stand-in links libcrypto (and the benchmarks, as the reference).
            ("security/pki/SBStore.cpp", "#include <openssl/evp.h>", "OpenSSL outside platform/wincrypt"),
            ("platform/http/Tls.cpp", "#include <openssl/ssl.h>", "OpenSSL outside platform/wincrypt"),
            ("app/Net.cpp", "#include <openssl/x509.h>", "OpenSSL outside platform/wincrypt"),
            ("tests/pki/X509Test.cpp", "#include <openssl/x509.h>", "OpenSSL outside platform/wincrypt"),
            # What an `#if 0` block leaves out comes back at its #else.
            ("security/base/SBOid.cpp", '#if 0\n#include "x.h"\n#else\n#include "security/asn1/SBASN1.h"\n#endif',
             "security/asn1 is not below security/base"),
        ]
        for path, line, words in cases:
            with self.subTest(path=path):
                write(self.tree.root, path, line + "\n")
                status, out = self.tree.run()
                self.assertEqual(status, 1, out)
                self.assertIn(words, out)
                self.assertEqual(len(out.splitlines()), 1, out)
                os.remove(os.path.join(self.tree.root, path))
        self.assertEqual(self.tree.run(), (0, ""))

    def test_includes_the_compiler_does_not_read_pass(self):
        cases = [
            ("security/base/SBA.cpp", '/* #include "security/pki/SBX509.h" */'),
            ("security/base/SBB.cpp", '/*\n#include "security/pki/SBX509.h"\n*/'),
            ("security/base/SBC.cpp", '// #include "security/pki/SBX509.h"'),
            ("security/base/SBD.cpp", '#if 0\n#include "security/pki/SBX509.h"\n#if X\n#else\n#include "app/Form.h"\n#endif\n#endif'),
            ("security/base/SBE.cpp", 'const char* s = "/*";\n#include "security/base/SBTypes.h"\n// */'),
            ("app/Form.cpp", '#if 0\n#include "security/crypto/internal/Core.h"\n#endif'),
            ("platform/wincrypt/Crypto.cpp", "#include <openssl/evp.h>"),
            ("bench/bench_rsa.cpp", "#include <openssl/rsa.h>"),
            ("tests/crypto/CoreTest.cpp", '#include "security/crypto/internal/Core.h"'),
        ]
        for path, text in cases:
            write(self.tree.root, path, text + "\n")
        self.assertEqual(self.tree.run(), (0, ""))
        # A string that only looks like a comment's start hides nothing after it.
        write(self.tree.root, "security/base/SBE.cpp", 'const char* s = "/*";\n#include "security/pki/SBX509.h"\n')
        status, out = self.tree.run()
        self.assertEqual(status, 1, out)
        self.assertIn("security/pki is not below security/base", out)

    def test_relative_include_is_resolved(self):
        write(self.tree.root, "security/crypto/SBHash.h", '#include "../pki/SBX509.h"\n')
        status, out = self.tree.run()
        self.assertEqual(status, 1)
        self.assertIn("security/pki is not below security/crypto", out)

    def test_an_internal_header_leaking_through_public_ones_is_named_for_each(self):
        # The leak is planted in one public header; every public header that reaches it, in its
        # own folder or above, is named with the way it gets there.
        write(self.tree.root, "security/xml/internal/Pools.h", "#pragma once\n")
        write(self.tree.root, "security/xml/SBXMLCore.h",
              '#include "security/base/SBTypes.h"\n#include "internal/Pools.h"\n')
        write(self.tree.root, "platform/soap/Envelope.h", '#include "platform/soap/SOAP.h"\n')
        status, out = self.tree.run()
        self.assertEqual(status, 1, out)
        self.assertEqual(sorted(out.splitlines()), [
            "platform/soap/Envelope.h: public header reaches internal header security/xml/internal/Pools.h"
            " through platform/soap/SOAP.h -> security/xml/SBXMLCore.h",
            "platform/soap/SOAP.h: public header reaches internal header security/xml/internal/Pools.h"
            " through security/xml/SBXMLCore.h",
            "security/xml/SBXMLCore.h: public header reaches internal header security/xml/internal/Pools.h",
        ])
        # Sources and internal headers may use their folder's internal headers, through one
        # another too; headers that include each other are followed once.
        write(self.tree.root, "security/xml/SBXMLCore.h", '#include "security/base/SBTypes.h"\n')
        write(self.tree.root, "security/xml/internal/Store.h",
              '#pragma once\n#include "security/xml/internal/Pools.h"\n#include "security/xml/SBXMLCore.h"\n')
        write(self.tree.root, "security/xml/SBXMLCore.cpp", '#include "internal/Store.h"\n')
        write(self.tree.root, "security/xml/SBXMLA.h", '#include "security/xml/SBXMLB.h"\n')
        write(self.tree.root, "security/xml/SBXMLB.h", '#include "security/xml/SBXMLA.h"\n')
        self.assertEqual(self.tree.run(), (0, ""))

    def test_a_circle_in_the_table_is_refused(self):
        with open(os.path.join(self.tree.root, "cmake", "Layers.txt"), "a", encoding="utf-8") as table:
            table.write("security/ring1 security/ring2\nsecurity/ring2 security/ring1\n")
        status, out = self.tree.run()
        self.assertEqual(status, 2)
        self.assertIn("circle", out)


class CMakeDeclarations(unittest.TestCase):
    """selvaro_library refuses a dependency on a folder that is not below its own."""

    def configure(self, crypto_deps):
        root = tempfile.mkdtemp(prefix="selvaro-layers-cmake-")
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "cmake"))
        for name in ("Layers.txt", "SelvaroOptions.cmake"):
            shutil.copy(os.path.join(ROOT, "cmake", name), os.path.join(root, "cmake"))
        write(root, "CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.25)\nproject(T LANGUAGES CXX)\ninclude(cmake/SelvaroOptions.cmake)\n"
              "foreach(d security/base security/asn1 security/crypto security/pki)\n  add_subdirectory(${d})\nendforeach()\n")
        for folder, deps in (("base", ""), ("asn1", "selvaro_base"), ("crypto", crypto_deps),
                             ("pki", "selvaro_crypto selvaro_asn1 selvaro_base")):
            write(root, f"security/{folder}/CMakeLists.txt", f"selvaro_library(selvaro_{folder} {deps})\n")
            write(root, f"security/{folder}/{folder}.cpp", f"int {folder}_symbol() {{ return 0; }}\n")
        return subprocess.run(["cmake", "-S", root, "-B", os.path.join(root, "build")], capture_output=True, text=True)

    def test_declaring_a_folder_below_configures(self):
        r = self.configure("selvaro_asn1 selvaro_base")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_declaring_a_folder_above_fails(self):
        r = self.configure("selvaro_pki selvaro_base")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("declares selvaro_pki, which is not below it", " ".join(r.stderr.split()))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
