#!/usr/bin/env python3
"""Computes the JWT header and claims segments that gcs_test.cc expects, with
nothing but json and base64, so the C++ assertion builder is checked against
an independent encoding. The signature segment is checked in the test itself
with OpenSSL's verify. Run it and paste the printed lines into the test."""
import base64
import json


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def segment(obj) -> str:
    return b64url(json.dumps(obj, separators=(",", ":")).encode())


NOW = 1700000000
header = {"alg": "RS256", "typ": "JWT", "kid": "0123abcd"}
claims = {
    "iss": "velk-test@velk-test.iam.gserviceaccount.com",
    "scope": "https://www.googleapis.com/auth/devstorage.read_write",
    "aud": "https://oauth2.googleapis.com/token",
    "iat": NOW,
    "exp": NOW + 3600,
}
print("header", segment(header))
print("claims", segment(claims))
