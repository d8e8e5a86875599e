// RSA public-key encryption (OAEP with SHA-256) with the unit's key file, read from inside the unit root.
#include "kernel/crypto.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fcntl.h>

#include <memory>
#include <vector>

#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/kernel.h"

namespace {

// Encrypts a short message with an RSA public key that is read and decoded afresh on every call,
// so nothing is cached between calls. The path comes from the current unit; the file's bytes pass
// through the decoder into a key object, whose size then limits the message before the encryption
// context is set up. OpenSSL objects sit in owning pointers, so each early error return frees
// them.
constexpr size_t kMaxKeyFile = 64 * 1024;
// OAEP with SHA-256 takes 2 x 32 + 2 bytes of every block.
constexpr size_t kOaepOverhead = 2 * 32 + 2;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads the key file through the kernel's confined file access; empty on any failure.
std::vector<unsigned char> read_key_file(const std::string& path) {
    struct file* f = filp_open(path.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return {};
    std::vector<unsigned char> text;
    const loff_t size = i_size_read(file_inode(f));
    // The size is checked before the buffer grows; an empty or oversized file leaves text empty,
    // which the caller reports as -ENOKEY.
    if (size > 0 && static_cast<size_t>(size) <= kMaxKeyFile) {
        text.resize(static_cast<size_t>(size));
        loff_t pos = 0;
        const ssize_t n = kernel_read(f, text.data(), text.size(), &pos);
        // A short read or a negative error drops everything, so a truncated key never reaches the
        // decoder.
        if (n != static_cast<ssize_t>(text.size()))
            text.clear();
    }
    filp_close(f, nullptr);
    return text;
}

// Accepts a PEM "PUBLIC KEY" (SubjectPublicKeyInfo) or "RSA PUBLIC KEY" (PKCS#1) holding an RSA key.
Pkey load_public_key(const std::vector<unsigned char>& pem) {
    // The decoder context keeps the address of pkey and fills it during decoding, so pkey is
    // declared first and outlives it.
    EVP_PKEY* pkey = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(
        OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!dctx)
        return nullptr;
    const unsigned char* data = pem.data();
    size_t len = pem.size();
    if (!OSSL_DECODER_from_data(dctx.get(), &data, &len))
        return nullptr;
    return Pkey(pkey);
}

} // namespace

int iio_rsa_public_encrypt(const void* in, size_t len, void* out, unsigned int flags) {
    if (flags != 0 || !out || (!in && len > 0))
        return -EINVAL;
    kernel::Kernel& k = kernel::current();
    const std::vector<unsigned char> pem = read_key_file(k.rsa_public_key_path());
    if (pem.empty())
        return -ENOKEY;
    Pkey key = load_public_key(pem);
    if (!key)
        return -ENOKEY;
    const int key_size = EVP_PKEY_get_size(key.get());
    if (key_size <= 0)
        return -ENOKEY;
    // With a 256-byte key, 190 + 66 = 256 still fits, while 191 gives 257 and -EMSGSIZE.
    if (len + kOaepOverhead > static_cast<size_t>(key_size))
        return -EMSGSIZE;

    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The order matters: init comes first, and the two digest setters are accepted only once OAEP
    // padding is selected.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        return -EINVAL;
    // Goes in as the output capacity and comes back as the number of bytes written.
    size_t out_len = static_cast<size_t>(key_size);
    // Gives an empty message with a null `in` a valid address; with len 0 the byte is not read.
    static const unsigned char empty = 0;
    if (EVP_PKEY_encrypt(ctx.get(), static_cast<unsigned char*>(out), &out_len,
                         in ? static_cast<const unsigned char*>(in) : &empty, len) <= 0)
        return -EINVAL;
    return static_cast<int>(out_len);
}
