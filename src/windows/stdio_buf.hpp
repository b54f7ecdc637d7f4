#pragma once

#include <cstdio>
#include <functional>
#include <ostream>
#include <streambuf>
#include <system_error>

// A stream buffer that hands everything to a C stream and keeps the reason for the first
// failure, so that a write error can be reported with the operating system's own words.
// A stream flush flushes the C stream too. It cannot be copied: two copies would share, and
// close, one C stream.
class stdio_buf : public std::streambuf {
public:
    enum class ownership { borrowed, owned };

    // An owned stream is closed with the buffer, unless close() has done so already.
    explicit stdio_buf(std::FILE* stream, ownership own = ownership::borrowed) : file(stream), owner(own) {}
    stdio_buf(const stdio_buf&) = delete;
    stdio_buf& operator=(const stdio_buf&) = delete;
    stdio_buf(stdio_buf&&) = delete;
    stdio_buf& operator=(stdio_buf&&) = delete;
    ~stdio_buf() override;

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
    ownership owner;
    std::error_code failure;
};

// Gives `stream`, which it then owns and closes, the text that `write` puts into a stream over
// it, and returns the reason of the first failure of the writes, the flush or the close.
std::error_code writeThroughStream(std::FILE* stream, const std::function<void(std::ostream&)>& write);

// The reason the C runtime gives for its last failed stream call; clear it before each call, as
// some runtimes report a failure without setting it.
void clearStreamError();
std::error_code streamError();
