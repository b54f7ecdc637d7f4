/* The system calls of one run of bank_accounts that replaces both files, made from C with none
   of the program's own code: what the calls alone cost. run.sh compares the calls of both and
   says when this no longer makes the program's calls. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../run_text.h"

struct replace {
    const char* target;
    int old;
    int fresh;
    char name[96]; /* the temporary name it takes the target's place under */
};

static struct replace begin(const char* target, int first)
{
    struct replace r = {target, -1, -1, ""};
    struct stat status;
    struct statx folder;
    struct fsxattr project;
    int flags;
    lstat(target, &status);
    r.old = open(target, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    fstat(r.old, &status);
    if (first) {
        statx(AT_FDCWD, ".", AT_EMPTY_PATH, 0, &folder);
    }
    static long pid;
    if (first) {
        pid = (long)getpid();
    }
    snprintf(r.name, sizeof r.name, "%s.%ld.0.tmp", target, pid);
    if (first) {
        stat("/proc/self/ns/user", &status);
    }
    r.fresh = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (r.old < 0 || r.fresh < 0) {
        _exit(1);
    }
    fstat(r.fresh, &status);
    flistxattr(r.old, NULL, 0);
    flistxattr(r.fresh, NULL, 0);
    ioctl(r.old, FS_IOC_GETFLAGS, &flags);
    ioctl(r.fresh, FS_IOC_GETFLAGS, &flags);
    ioctl(r.old, FS_IOC_FSGETXATTR, &project);
    ioctl(r.fresh, FS_IOC_FSGETXATTR, &project);
    return r;
}

static void end(const struct replace* r)
{
    struct stat status;
    sigset_t every, before;
    char self[32];
    sigfillset(&every);
    sigprocmask(SIG_BLOCK, &every, &before);
    snprintf(self, sizeof self, "/proc/self/fd/%d", r->fresh);
    if (linkat(AT_FDCWD, self, AT_FDCWD, r->name, AT_SYMLINK_FOLLOW) != 0 || close(r->fresh) != 0) {
        _exit(1);
    }
    flock(r->old, LOCK_EX | LOCK_NB);
    lstat(r->target, &status);
    lstat(r->name, &status);
    if (renameat2(AT_FDCWD, r->name, AT_FDCWD, r->target, RENAME_EXCHANGE) != 0) {
        _exit(1);
    }
    lstat(r->name, &status);
    unlinkat(AT_FDCWD, r->name, 0);
    sigprocmask(SIG_SETMASK, &before, NULL);
    close(r->old);
}

int main(void)
{
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGPIPE);
    sigaddset(&held, SIGXFSZ);
    sigprocmask(SIG_BLOCK, &held, NULL);
    struct replace accounts = begin("bank accounts.txt", 1);
    write_accounts(accounts.fresh);
    end(&accounts);

    write_report(1);

    struct replace zeroBalance = begin("null.txt", 0);
    write_zero_balance(zeroBalance.fresh);
    end(&zeroBalance);
    pid_t group;
    return ioctl(0, TIOCGPGRP, &group) == 0 ? 1 : 0;
}
