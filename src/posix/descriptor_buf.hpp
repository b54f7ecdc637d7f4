#pragma once

#include <array>
#include <streambuf>
#include <system_error>

// A stream buffer that writes through a file descriptor it does not own, in whole blocks, and
// keeps the reason for the first failure. A stream flush hands everything buffered to the
// system; nothing is written after a failure.
class descriptor_buf : public std::streambuf {
public:
    explicit descriptor_buf(int fd);
    descriptor_buf(const descriptor_buf&) = delete;
    descriptor_buf& operator=(const descriptor_buf&) = delete;
    descriptor_buf(descriptor_buf&&) = delete;
    descriptor_buf& operator=(descriptor_buf&&) = delete;
    ~descriptor_buf() override = default;

    // Writes out what is buffered and returns the reason of the first failure, if any.
    std::error_code finish();

    // The reason of the first failure so far, if any.
    [[nodiscard]] std::error_code error() const { return failure; }

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    bool writeOut(const char* text, std::size_t count);
    bool drain();

    int out;
    std::array<char, 4096> buffer{};
    std::error_code failure;
};
