#!/usr/bin/env python3
# Expected values of test_QVSHA256Utils.cpp that no published example gives,
# computed with the standard library only: python3 tests/Units/sha256_vectors.py
import hashlib
import hmac

# 102,401 bytes, byte i = i mod 251: one block of the stream reader and one byte more.
data = bytes(i % 251 for i in range(102401))
print("stream of 102401 bytes:", hashlib.sha256(data).hexdigest())
print("HMAC empty key, empty data:", hmac.new(b"", b"", hashlib.sha256).hexdigest())
