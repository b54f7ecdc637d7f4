/*
 * Collects stream output in a fixed array and hands it to write in blocks. When room runs out or
 * the stream is flushed, drain empties the array through writeOut. The first error stays in
 * failure, and from then on writeOut writes nothing.
 */
#include "posix/descriptor_buf.hpp"

#include <cerrno>
#include <unistd.h>

descriptor_buf::descriptor_buf(int fd) : out(fd)
{
    setp(buffer.data(), buffer.data() + buffer.size());
}

bool descriptor_buf::writeOut(const char* text, std::size_t count)
{
    // A short write goes round again with the rest: if 4096 of 5000 bytes are taken, 904 remain.
    // EINTR changes nothing and is retried.
    while (count > 0 && !failure) {
        const ssize_t written = write(out, text, count);
        if (written > 0) {
            text += written;
            count -= static_cast<std::size_t>(written);
        } else if (written == 0 || errno != EINTR) {
            failure = {written == 0 || errno == 0 ? EIO : errno, std::generic_category()};
        }
    }
    return !failure;
}

bool descriptor_buf::drain()
{
    const bool written = writeOut(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    // Emptied after a failure too, so text that could not be written is dropped, not tried again.
    setp(buffer.data(), buffer.data() + buffer.size());
    return written;
}

std::streambuf::int_type descriptor_buf::overflow(int_type ch)
{
    if (!drain()) {
        return traits_type::eof();
    }
    // The drain has made room for ch; eof carries no character, so it only flushes.
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

std::streamsize descriptor_buf::xsputn(const char* text, std::streamsize count)
{
    const auto size = static_cast<std::size_t>(count);
    if (size <= static_cast<std::size_t>(epptr() - pptr())) {
        traits_type::copy(pptr(), text, size);
        pbump(static_cast<int>(count));
        return count;
    }
    // What is buffered goes first; a text longer than the buffer then goes as it is.
    if (!drain()) {
        return 0;
    }
    if (size <= buffer.size()) {
        traits_type::copy(pptr(), text, size);
        pbump(static_cast<int>(count));
        return count;
    }
    return writeOut(text, size) ? count : 0;
}

int descriptor_buf::sync()
{
    return drain() ? 0 : -1;
}

std::error_code descriptor_buf::finish()
{
    drain();
    return failure;
}
