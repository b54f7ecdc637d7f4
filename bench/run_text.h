/* The bytes of a whole run, each line written with one call, as the program flushes each line
   as it ends. */
#include <string.h>
#include <unistd.h>

/* Text and newline are joined first so that one write carries both. The descriptor stays open for
   the caller to close or link. */
static void line(int fd, const char* text)
{
    /* Room for 127 bytes of text plus the newline; no terminating zero is stored, since write gets
       the length. */
    char buffer[128];
    const size_t length = strlen(text);
    memcpy(buffer, text, length);
    buffer[length] = '\n';
    /* A short write counts as failure too, and _exit ends the process without running exit
       handlers or flushing stdio. */
    if (write(fd, buffer, length + 1) != (ssize_t)(length + 1)) {
        _exit(1);
    }
}

static void write_accounts(int fd)
{
    line(fd, "(L23456)(Tovel Halvik)(20 20 5 50 )(40 55 );");
    line(fd, "(L12345)(Arlo Brenik)(10 20 50 )(5 );");
    line(fd, "(L03456)(Medra Halvik)(10 20 500 )(100 );");
    line(fd, "(L00456)(Tovel Halvik)(20 20 5 50 )(10 );");
    line(fd, "(L00456)(Arlo Brenik)(20 20 5 50 )(10 );");
}

static void write_report(int fd)
{
    line(fd, "");
    line(fd, "The card holders of more than one card are: ");
    line(fd, "Arlo Brenik");
    line(fd, "Tovel Halvik");
    line(fd, "");
    line(fd, "The availability of each account is: ");
    line(fd, "L23456 Tovel Halvik has 0");
    line(fd, "L12345 Arlo Brenik has 75");
    line(fd, "L03456 Medra Halvik has 430");
    line(fd, "L00456 Tovel Halvik has 85");
    line(fd, "L00456 Arlo Brenik has 85");
    line(fd, "");
    line(fd, "Saving info in new file null.txt...");
}

/* Only L23456 qualifies: 95 paid in less 95 taken out. */
static void write_zero_balance(int fd)
{
    line(fd, "(L23456)(Tovel Halvik)(20 20 5 50 )(40 55 );");
}
