/*
 * Hands text to a C stream with no put area of its own, and after the first failure refuses
 * further writes and flushes but still closes the stream.
 */
#include "windows/stdio_buf.hpp"

stdio_buf::~stdio_buf()
{
    if (owner == ownership::owned && file != nullptr) {
        static_cast<void>(std::fclose(file));
    }
}

void stdio_buf::fail()
{
    if (!failure) {
        failure = streamError();
    }
}

std::streambuf::int_type stdio_buf::overflow(int_type ch)
{
    // An eof brings no character to write, so this only reports success.
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    const char byte = traits_type::to_char_type(ch);
    return xsputn(&byte, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize stdio_buf::xsputn(const char* text, std::streamsize count)
{
    if (failure) {
        return 0;
    }
    clearStreamError();
    const std::size_t written = std::fwrite(text, 1, static_cast<std::size_t>(count), file);
    if (written != static_cast<std::size_t>(count)) {
        fail();
    }
    return static_cast<std::streamsize>(written);
}

int stdio_buf::sync()
{
    if (failure) {
        return -1;
    }
    clearStreamError();
    if (std::fflush(file) != 0) {
        fail();
        return -1;
    }
    return 0;
}

std::error_code stdio_buf::close()
{
    sync();
    clearStreamError();
    if (std::fclose(file) != 0) {
        fail();
    }
    // The stream is gone even where fclose failed, so the destructor must not close it again.
    file = nullptr;
    return failure;
}

std::error_code writeThroughStream(std::FILE* stream, const std::function<void(std::ostream&)>& write)
{
    stdio_buf buffer(stream, stdio_buf::ownership::owned);
    std::ostream out(&buffer);
    write(out);
    // Where `write` throws instead, the buffer's destructor closes the stream.
    return buffer.close();
}
