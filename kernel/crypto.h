// The platform's RSA public-key encryption, with the unit's public key read from a key file in the
// unit root (the key is a setting of the unit, never part of the sources).
#pragma once

#include <cstddef>

// Encrypts len bytes of `in` with the platform public key (RSA, PKCS#1 v1.5 padding) into `out`,
// which must hold the key's modulus size (256 bytes for a 2048-bit key). flags must be 0.
// Returns the number of bytes written, or -errno: -ENOKEY when no usable key file exists,
// -EMSGSIZE when the message is too long for the key, -EINVAL for bad arguments.
int iio_rsa_public_encrypt(const void* in, size_t len, void* out, unsigned int flags);
