// The platform's RSA public-key encryption, with the unit's public key read from a key file in the
// unit root (the key is a setting of the unit, never part of the sources).
#pragma once

#include <cstddef>

// Encrypts len bytes of `in` with the platform public key (RSA-OAEP, SHA-256 for both the label hash
// and MGF1) into `out`, which must hold the key's modulus size (246 bytes for the unit's 1968-bit
// key, the block the driver stores; a message may then be up to 180 bytes). flags must be 0.
// Returns the number of bytes written, or -errno: -ENOKEY when no usable key file exists,
// -EMSGSIZE when the message is too long for the key, -EINVAL for bad arguments.
int iio_rsa_public_encrypt(const void* in, size_t len, void* out, unsigned int flags);
