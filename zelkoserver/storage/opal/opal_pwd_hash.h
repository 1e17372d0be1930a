#pragma once
// The password hash of the self-encrypting-drive client: PBKDF2 with
// HMAC-SHA-1 (RFC 8018), from libcrypto.
#include <cstdint>
#include <vector>

class COpalPwdHash {
  public:
    virtual ~COpalPwdHash() = default;
    // Derives as many bytes as `output` holds (grown to 32 when smaller; what
    // it held stays until overwritten).
    virtual int Derive(const std::vector<uint8_t>& text, uint32_t iterations,
                       const std::vector<uint8_t>& salt, std::vector<uint8_t>& output);
    // 0 on success, -1 on failure (zero iterations, no output, the library
    // failing); an output length of 0 answers 0 at once.
    virtual int Derive(const uint8_t* text, uint64_t text_length, uint32_t iterations,
                       const uint8_t* salt, uint64_t salt_length, uint8_t* output,
                       uint64_t output_length) = 0;
};

class COpalPwdHash_Win32 : public COpalPwdHash {
  public:
    using COpalPwdHash::Derive;
    int Derive(const uint8_t* text, uint64_t text_length, uint32_t iterations,
               const uint8_t* salt, uint64_t salt_length, uint8_t* output,
               uint64_t output_length) override;
};
