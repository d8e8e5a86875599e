// The kernel instance: current unit, units side by side, the user-mode helper, memory figures
// and the platform encryption with the unit's key file.
#include <gtest/gtest.h>

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <thread>
#include <vector>

#include "kernel/crypto.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/slab.h"
#include "kernel/spi.h"
#include "kernel/umh.h"
#include "tests/support/temp_dir.h"
#include "unit_fixture.h"

namespace {

using Unit = ktest::UnitTest;

// The end of the inner scope has to bring back a, not clear the current unit; only the end of the
// outermost one leaves none.
TEST(Current, ScopesNestAndRestore) {
    tmtest::TempDir dir("kernel");
    kernel::KernelOptions a_opts, b_opts;
    a_opts.root = b_opts.root = dir.path();
    kernel::Kernel a(std::move(a_opts)), b(std::move(b_opts));
    EXPECT_EQ(kernel::current_or_null(), nullptr);
    {
        kernel::Scope outer(a);
        EXPECT_EQ(&kernel::current(), &a);
        {
            kernel::Scope inner(b);
            EXPECT_EQ(&kernel::current(), &b);
        }
        EXPECT_EQ(&kernel::current(), &a);
        // Joined at once, so the check runs while the outer scope is still open. The null
        // therefore comes from being on another thread, not from a scope that has ended.
        std::thread([] {
            EXPECT_EQ(kernel::current_or_null(), nullptr) << "not inherited by host threads";
        }).join();
    }
    EXPECT_EQ(kernel::current_or_null(), nullptr);
}

TEST(Current, MissingScopeAbortsWithAMessage) {
    // This style runs the test binary again for the death check instead of only forking, which
    // suits a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(kernel::current(), "no current kernel instance");
}

TEST_F(Unit, TwoUnitsKeepTheirOwnState) {
    auto other = make_kernel(root());
    // Declared after other, so both devices are destroyed before the unit whose bus theirs was
    // added to.
    spi_device mine, theirs;
    mine.dev.init_name = theirs.dev.init_name = "spi1.0";
    ASSERT_EQ(spi_add_device(&mine), 0);
    {
        kernel::Scope scope(*other);
        ASSERT_EQ(spi_add_device(&theirs), 0) << "same name on another unit's bus";
        printk(KERN_INFO "other unit\n");
        // Changed on the other unit only; the last check expects the fixture's unit to still
        // report 512 MiB.
        other->memory().total_bytes = 1ull << 30;
        EXPECT_NE(&spi_bus_type, nullptr);
    }
    // A device is tied to the unit that was current when it was added, so each ends up with its
    // own kernel and bus despite the equal names.
    EXPECT_EQ(mine.dev.kernel, &unit());
    EXPECT_EQ(theirs.dev.kernel, other.get());
    EXPECT_NE(mine.dev.bus, theirs.dev.bus);
    EXPECT_FALSE(unit().log().contains("other unit"));
    EXPECT_TRUE(other->log().contains("other unit"));
    EXPECT_EQ(unit().memory().total_bytes, 512ull << 20);
}

TEST_F(Unit, ExtensionsArePerUnit) {
    struct Counter {
        int n = 0;
    };
    auto other = make_kernel(root());
    // The type itself selects the extension. The other unit never set one, and its first access
    // yields a counter with the default of 0.
    unit().extension<Counter>().n = 3;
    EXPECT_EQ(unit().extension<Counter>().n, 3);
    EXPECT_EQ(other->extension<Counter>().n, 0);
}

TEST_F(Unit, UsermodeHelperReachesTheRunner) {
    // Writable arrays, because argv and envp are arrays of char* and string literals are const in
    // C++.
    char sh[] = "/bin/sh", c[] = "-c", cmd[] = "date -s '2026-01-01'";
    char* argv[] = {sh, c, cmd, nullptr};
    char home[] = "HOME=/";
    char* envp[] = {home, nullptr};
    EXPECT_EQ(call_usermodehelper("/bin/sh", argv, envp, UMH_WAIT_PROC), -ENOENT) << "no runner";

    // Records each command and returns the result it was given; the helper passes 256 on
    // unchanged.
    kernel::RecordingRunner runner(256);
    unit().set_command_runner(&runner);
    EXPECT_EQ(call_usermodehelper("/bin/sh", argv, envp, UMH_WAIT_PROC), 256);
    runner.set_result(0);
    char* no_env[] = {nullptr};
    EXPECT_EQ(call_usermodehelper("/bin/sh", argv, no_env, UMH_WAIT_EXEC), 0);
    // Three calls were made but two are recorded, as the first one came before a runner was set.
    ASSERT_EQ(runner.commands().size(), 2u);
    const kernel::UmhCommand& first = runner.commands()[0];
    EXPECT_EQ(first.path, "/bin/sh");
    EXPECT_EQ(first.argv, (std::vector<std::string>{"/bin/sh", "-c", "date -s '2026-01-01'"}));
    EXPECT_EQ(first.envp, (std::vector<std::string>{"HOME=/"}));
    EXPECT_EQ(first.wait, UMH_WAIT_PROC);
    EXPECT_TRUE(runner.commands()[1].envp.empty());
    EXPECT_EQ(runner.commands()[1].wait, UMH_WAIT_EXEC);
    // The runner is a local, while the unit lives until TearDown, so it is detached before it goes
    // out of scope.
    unit().set_command_runner(nullptr);
}

TEST_F(Unit, MeminfoCountsPages) {
    unit().memory().total_bytes = 512ull << 20;
    unit().memory().free_bytes = (100ull << 20) + 4095; // a partial page is not counted
    struct sysinfo info;
    // Filled with ones so that the fields expected to be 0 prove that the call wrote them.
    std::memset(&info, 0xff, sizeof(info));
    si_meminfo(&info);
    // 512 MiB / 4096 = 131072 pages. Free memory is 100 MiB, or 25600 pages, and the extra 4095
    // bytes fall one short of another.
    EXPECT_EQ(info.totalram, 131072ul);
    EXPECT_EQ(info.freeram, 25600ul);
    EXPECT_EQ(info.mem_unit, 4096u);
    EXPECT_EQ(info.sharedram, 0ul);
    EXPECT_EQ(info.totalhigh, 0ul);
}

TEST(Slab, AllocationsIncludingZeroSized) {
    // A size of 0 still has to give a pointer that is not null and can be passed to kfree.
    void* p = kmalloc(0, GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    kfree(p);
    auto* z = static_cast<unsigned char*>(kzalloc(32, GFP_KERNEL));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(z[i], 0);
    kfree(z);
    // The product does not fit in size_t; if it wrapped, the caller would get a block far smaller
    // than requested.
    EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr) << "size overflow";
    char* s = kstrdup("abc", GFP_KERNEL);
    EXPECT_STREQ(s, "abc");
    kfree(s);
    EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
    kfree(nullptr);
}

// Generates an RSA key pair; writes the public half as PEM into the unit root.
class Crypto : public ktest::UnitTest {
protected:
    // The 2048-bit modulus fixes the sizes used by the tests: a ciphertext is 256 bytes long.
    void SetUp() override {
        ktest::UnitTest::SetUp();
        m_key = EVP_RSA_gen(2048);
        ASSERT_NE(m_key, nullptr);
    }
    void TearDown() override {
        // Accepts null, so it also works when key generation failed in SetUp.
        EVP_PKEY_free(m_key);
        ktest::UnitTest::TearDown();
    }

    // Writes the key where the encryption looks for it below the unit root. The flag chooses
    // between the two PEM forms of the same key, the RSA-only one and the general "PUBLIC KEY". An
    // ASSERT in here leaves only this helper, not the calling test.
    void install_public_key(bool pkcs1 = false) {
        BIO* bio = BIO_new(BIO_s_mem());
        if (pkcs1) {
            // "RSA PUBLIC KEY": the key-type specific structure.
            OSSL_ENCODER_CTX* ectx =
                OSSL_ENCODER_CTX_new_for_pkey(m_key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
            ASSERT_NE(ectx, nullptr);
            ASSERT_EQ(OSSL_ENCODER_to_bio(ectx, bio), 1);
            OSSL_ENCODER_CTX_free(ectx);
        } else {
            ASSERT_EQ(PEM_write_bio_PUBKEY(bio, m_key), 1);
        }
        char* data = nullptr;
        // data points into memory owned by the BIO, so the bytes are copied into a string before
        // the BIO is freed.
        const long len = BIO_get_mem_data(bio, &data);
        tmtest::write_file(root() / "etc/daq/keys/platform_public.pem",
                           std::string(data, static_cast<size_t>(len)));
        BIO_free(bio);
    }

    // Undoes the encryption with the private half, using OAEP with SHA-256 for both the label hash
    // and MGF1. These settings must match those of the encrypting side, or the decryption fails.
    std::vector<unsigned char> decrypt(const unsigned char* in, size_t len) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
        EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()), 1);
        std::vector<unsigned char> out(256);
        // Goes in as the capacity of the buffer and comes back as the length of the plain text, to
        // which the vector is then cut.
        size_t out_len = out.size();
        EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &out_len, in, len), 1);
        EVP_PKEY_CTX_free(ctx);
        out.resize(out_len);
        return out;
    }

    EVP_PKEY* m_key = nullptr;
};

// The bool is the flag for install_public_key, so the same test runs once for each PEM form.
class CryptoFormats : public Crypto, public ::testing::WithParamInterface<bool> {};

TEST_P(CryptoFormats, EncryptsWithTheUnitsKey) {
    install_public_key(GetParam());
    const std::string message = "modbus-password";
    unsigned char out[256];
    const int n = iio_rsa_public_encrypt(message.data(), message.size(), out, 0);
    ASSERT_EQ(n, 256);
    const std::vector<unsigned char> plain = decrypt(out, static_cast<size_t>(n));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), message);

    // OAEP padding is random: the same message encrypts differently each time.
    unsigned char again[256];
    ASSERT_EQ(iio_rsa_public_encrypt(message.data(), message.size(), again, 0), 256);
    EXPECT_NE(std::memcmp(out, again, sizeof(out)), 0);
}

INSTANTIATE_TEST_SUITE_P(Pem, CryptoFormats, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RsaPublicKey" : "PublicKey"; });

TEST_F(Crypto, LengthLimitsAndArguments) {
    install_public_key();
    // OAEP with SHA-256 takes two 32-byte hashes and 2 more bytes out of the 256-byte block: 256 -
    // 64 - 2 = 190, so 191 bytes no longer fit.
    std::vector<unsigned char> longest(190, 'x'), too_long(191, 'x');
    unsigned char out[256];
    EXPECT_EQ(iio_rsa_public_encrypt(longest.data(), longest.size(), out, 0), 256);
    EXPECT_EQ(iio_rsa_public_encrypt(too_long.data(), too_long.size(), out, 0), -EMSGSIZE);
    // A length of 10 is well within the limit, so these three refusals come from the last argument
    // and the null pointers.
    EXPECT_EQ(iio_rsa_public_encrypt(longest.data(), 10, out, 1), -EINVAL);
    EXPECT_EQ(iio_rsa_public_encrypt(longest.data(), 10, nullptr, 0), -EINVAL);
    EXPECT_EQ(iio_rsa_public_encrypt(nullptr, 10, out, 0), -EINVAL);
}

TEST_F(Crypto, NoUsableKeyIsEnokey) {
    unsigned char out[256];
    EXPECT_EQ(iio_rsa_public_encrypt("x", 1, out, 0), -ENOKEY) << "no key file";
    // Has a PEM header but no decodable key, and must give the same code as a file that does not
    // exist.
    tmtest::write_file(root() / "etc/daq/keys/platform_public.pem", "-----BEGIN PUBLIC KEY-----\ngarbage\n");
    EXPECT_EQ(iio_rsa_public_encrypt("x", 1, out, 0), -ENOKEY) << "not a key";
}

TEST_F(Crypto, KeyPathStaysInsideTheUnitRoot) {
    // A key placed outside the root and linked from inside is not used.
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, m_key), 1);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The linked file holds a valid public key, so the -ENOKEY below can only come from the link
    // leading out of the root.
    tmtest::write_file(dir() / "outside.pem", std::string(data, static_cast<size_t>(len)));
    BIO_free(bio);
    // create_symlink does not make missing parent directories, so they are created first.
    std::filesystem::create_directories(root() / "etc/daq/keys");
    std::filesystem::create_symlink(dir() / "outside.pem", root() / "etc/daq/keys/platform_public.pem");
    unsigned char out[256];
    EXPECT_EQ(iio_rsa_public_encrypt("x", 1, out, 0), -ENOKEY);
}

} // namespace
