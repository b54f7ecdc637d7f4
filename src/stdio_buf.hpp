#pragma once

#include <cstdio>
#include <streambuf>
#include <system_error>

// A stream buffer that hands everything to a C stream and keeps the reason for the first
// failure, so that a write error can be reported with the operating system's own words.
// A stream flush flushes the C stream too.
class stdio_buf : public std::streambuf {
public:
    explicit stdio_buf(std::FILE* stream) : file(stream) {}

    // Why the first write, flush or close failed; empty while everything succeeded.
    [[nodiscard]] std::error_code error() const { return failure; }

    // Flushes and closes the C stream; the buffer must not be used afterwards.
    std::error_code close();

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    void fail();

    std::FILE* file;
    std::error_code failure;
};
