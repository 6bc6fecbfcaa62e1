"""Verifies signed assertions with an independent JWS implementation.

Usage: verify_jwt.py CASES_JSON

CASES_JSON holds a list of objects: {"name", "alg", "token", "key", "key_kind"
("secret" or "public_pem"), "expect_valid"}. Prints one line per case and
exits with status 1 when any case does not end as expected.
"""

import json
import sys

import jwt
from cryptography.hazmat.primitives.serialization import load_pem_public_key


def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    failures = 0
    for case in cases:
        if case["key_kind"] == "secret":
            key = case["key"].encode()
        else:
            key = load_pem_public_key(case["key"].encode())
        try:
            header = jwt.get_unverified_header(case["token"])
            if header.get("alg") != case["alg"]:
                raise ValueError("header alg is %r" % header.get("alg"))
            jwt.decode(case["token"], key, algorithms=[case["alg"]],
                       options={"verify_aud": False})
            valid, detail = True, "verified"
        except Exception as e:  # every rejection counts as "not valid"
            valid, detail = False, "%s: %s" % (type(e).__name__, e)
        ok = valid == case["expect_valid"]
        failures += 0 if ok else 1
        print("%s %s (%s)" % ("ok  " if ok else "FAIL", case["name"], detail))
    print("summary: %d of %d cases as expected" % (len(cases) - failures, len(cases)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
