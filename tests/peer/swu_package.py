"""Builds a signed update package for the software-update daemon in tests.

    swu_package.py KEY CERT OUT [--image-size N]

The package is a cpio archive in the "070702" (CRC) form holding sw-description, its CMS
signature (openssl, with KEY and CERT) and one image "dummy" of random bytes with its
sha256; the description is compatible with hardware revision "1.0". A missing KEY and CERT
pair is made first (a self-signed RSA certificate).
"""
import argparse
import hashlib
import os
import subprocess
import sys


def make_certificate(key, cert):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", key, "-out", cert, "-subj", "/O=Quillwren test/CN=update-test"],
                   check=True, capture_output=True)


def cpio_entry(name, data, inode):
    """One "070702" header and body: fields in 8 hex digits, name and data padded to 4 bytes;
    the check field is the sum of the data's bytes."""
    name_bytes = name.encode() + b"\0"
    fields = [inode, 0o100644, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), sum(data) & 0xFFFFFFFF]
    header = b"070702" + b"".join(b"%08X" % value for value in fields)
    entry = header + name_bytes
    entry += b"\0" * (-len(entry) % 4)
    entry += data + b"\0" * (-len(data) % 4)
    return entry


def build(key, cert, out, image_size):
    if not (os.path.exists(key) and os.path.exists(cert)):
        make_certificate(key, cert)
    image = os.urandom(image_size)
    description = ('software = {\n  version = "1.0.0";\n  hardware-compatibility = ["1.0"];\n'
                   '  images: ({\n    filename = "dummy";\n    type = "dummy";\n'
                   '    sha256 = "%s";\n  });\n};\n' % hashlib.sha256(image).hexdigest()).encode()
    signature = subprocess.run(["openssl", "cms", "-sign", "-signer", cert, "-inkey", key, "-outform", "DER",
                                "-nosmimecap", "-binary"],
                               input=description, check=True, capture_output=True).stdout
    archive = b"".join(cpio_entry(name, data, inode) for inode, (name, data) in enumerate(
        [("sw-description", description), ("sw-description.sig", signature), ("dummy", image)], start=1))
    archive += cpio_entry("TRAILER!!!", b"", 0)
    with open(out, "wb") as f:
        f.write(archive)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("key")
    parser.add_argument("cert")
    parser.add_argument("out")
    parser.add_argument("--image-size", type=int, default=300000)
    args = parser.parse_args()
    build(args.key, args.cert, args.out, args.image_size)


if __name__ == "__main__":
    sys.exit(main())
