/*
 * Turns a key text and a salt into derived key bytes through libcrypto. The vector overload fixes
 * the output size and forwards to the pointer overload, which checks the arguments and makes the
 * one library call.
 */
#include "zelkoserver/storage/opal/opal_pwd_hash.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>

int COpalPwdHash::Derive(const std::vector<uint8_t>& text, uint32_t iterations,
                         const std::vector<uint8_t>& salt, std::vector<uint8_t>& output) {
    if (output.size() < 32) {
        output.resize(32);
    }
    return Derive(text.data(), text.size(), iterations, salt.data(), salt.size(), output.data(),
                  output.size());
}

int COpalPwdHash_Win32::Derive(const uint8_t* text, uint64_t text_length, uint32_t iterations,
                               const uint8_t* salt, uint64_t salt_length, uint8_t* output,
                               uint64_t output_length) {
    // Tested before the zero length, so zero iterations fail even when no output is asked for.
    if (iterations == 0 || output == nullptr || iterations > INT_MAX) {
        return -1;
    }
    if (output_length == 0) {
        return 0;
    }
    // The library takes these lengths as int, so larger values must stop here, before the casts
    // below.
    if (text_length > INT_MAX || salt_length > INT_MAX || output_length > INT_MAX) {
        return -1;
    }
    // The library keeps its HMAC pads and block values to itself and clears
    // them; nothing of the key is left in a buffer of ours.
    const char* password = text_length == 0 ? "" : reinterpret_cast<const char*>(text);
    // An empty vector may hand over a null pointer, so a zero-length salt gets a valid address
    // instead.
    static const uint8_t kNoSalt = 0;
    const int ok = PKCS5_PBKDF2_HMAC(password, static_cast<int>(text_length),
                                     salt_length == 0 ? &kNoSalt : salt,
                                     static_cast<int>(salt_length), static_cast<int>(iterations),
                                     EVP_sha1(), static_cast<int>(output_length), output);
    if (ok != 1) {
        // A failed call may have written part of the key, so the output is wiped.
        OPENSSL_cleanse(output, output_length);
        return -1;
    }
    return 0;
}
