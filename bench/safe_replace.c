/* The floor with the safety of a replace: each file is written as a new, unnamed file in the
   same folder, linked under a temporary name once it is whole, and renamed over the old one, so
   that a reader never sees half a file. Nothing else: no copy of the old file's identity and no
   fallback beyond a named new file where the system makes no unnamed one. What this costs over
   bench/floor.c is what the safety itself costs. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "run_text.h"

struct new_file {
    int fd;
    int named;
    char name[64]; /* the temporary name it takes the target's place under */
};

static struct new_file create_new(const char* target)
{
    struct new_file file = {open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666), 0, ""};
    snprintf(file.name, sizeof file.name, "%s.%ld.tmp", target, (long)getpid());
    if (file.fd < 0) {
        file.fd = open(file.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        file.named = 1;
    }
    if (file.fd < 0) {
        _exit(1);
    }
    return file;
}

static void take_place(const struct new_file* file, const char* target)
{
    const char* name = file->name;
    if (!file->named) {
        char self[32];
        snprintf(self, sizeof self, "/proc/self/fd/%d", file->fd);
        if (linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) {
            _exit(1);
        }
    }
    if (close(file->fd) != 0 || rename(name, target) != 0) {
        unlink(name);
        _exit(1);
    }
}

int main(void)
{
    const struct new_file accounts = create_new("bank accounts.txt");
    write_accounts(accounts.fd);
    take_place(&accounts, "bank accounts.txt");

    write_report(1);

    const struct new_file zeroBalance = create_new("null.txt");
    write_zero_balance(zeroBalance.fd);
    take_place(&zeroBalance, "null.txt");
    return 0;
}
