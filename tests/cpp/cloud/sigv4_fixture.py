#!/usr/bin/env python3
"""Computes the Signature V4 values that sigv4_test.cc checks, with nothing
but hmac and hashlib, so the C++ signer is checked against an independent
computation. Run it and paste the printed signatures into the test."""
import hashlib
import hmac


def sign(method, path, query, headers, payload_hash, secret, date, region, service):
    h = sorted((k.lower(), " ".join(v.split())) for k, v in headers.items())
    canonical_headers = "".join(f"{k}:{v}\n" for k, v in h)
    signed = ";".join(k for k, _ in h)
    canonical_query = "&".join(f"{k}={v}" for k, v in sorted(query))
    creq = "\n".join([method, path, canonical_query, canonical_headers, signed, payload_hash])
    scope = f"{date[:8]}/{region}/{service}/aws4_request"
    sts = "\n".join(["AWS4-HMAC-SHA256", date, scope, hashlib.sha256(creq.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for part in (date[:8], region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return signed, hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()


SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
EMPTY = hashlib.sha256(b"").hexdigest()

# The GET example of the S3 Signature V4 documentation.
print("get", sign("GET", "/test.txt", [], {
    "Host": "examplebucket.s3.amazonaws.com", "Range": "bytes=0-9",
    "x-amz-content-sha256": EMPTY, "x-amz-date": "20130524T000000Z"},
    EMPTY, SECRET, "20130524T000000Z", "us-east-1", "s3"))

# A path-style PUT to a custom endpoint with a query, a session token and
# a header whose value needs folding.
body = b"hello, world"
print("put", sign("PUT", "/velk-test/a/b%20c.txt", [("partNumber", "2"), ("uploadId", "abc%2Fdef")], {
    "Host": "127.0.0.1:9000", "If-None-Match": "*", "x-amz-meta-note": "two  spaces",
    "x-amz-content-sha256": hashlib.sha256(body).hexdigest(), "x-amz-date": "20240102T030405Z",
    "x-amz-security-token": "session-token-1"},
    hashlib.sha256(body).hexdigest(), SECRET, "20240102T030405Z", "eu-west-1", "s3"))
