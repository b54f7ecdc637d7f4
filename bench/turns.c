/* Times whole runs of several programs run by run: in every round each program runs once, in an
   order shuffled for that round, each in a folder of its own, so that a change in the machine's
   load falls on all of them alike and no program always follows the same one.
   Usage: turns ROUNDS REPETITIONS NAME FOLDER PROGRAM [NAME FOLDER PROGRAM]...
   The first program is the reference: for every repetition the median time of each program is
   divided by the reference's, and the median of those ratios is printed with its range. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct program {
    const char* name;
    const char* folder;
    const char* path;
    double* times;   /* one repetition's run times, in seconds */
    double* ratios;  /* one ratio of medians per repetition */
    double* medians; /* one median time per repetition */
};

static uint64_t state;

/* xorshift64*: plenty for shuffling, and seeded apart for every invocation. */
static uint64_t next_random(void)
{
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
}

static int compare_doubles(const void* left, const void* right)
{
    const double a = *(const double*)left;
    const double b = *(const double*)right;
    return (a > b) - (a < b);
}

static double median(double* values, size_t count)
{
    qsort(values, count, sizeof *values, compare_doubles);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static double now(void)
{
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (double)time.tv_sec + (double)time.tv_nsec * 1e-9;
}

/* One run with standard input and output on /dev/null; its wall time, or exits on a failure. */
static double run(const struct program* program)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, program->folder);
    char* const argv[] = {(char*)program->path, NULL};

    const double start = now();
    pid_t pid;
    const int error = posix_spawn(&pid, program->path, &actions, NULL, argv, environ);
    int status = 0;
    if (error == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    const double end = now();
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "turns: %s did not run and exit with status 0: %s\n", program->path,
                error ? strerror(error) : "it failed");
        exit(1);
    }
    return end - start;
}

static void run_round(struct program* programs, size_t count, size_t* order, size_t round)
{
    for (size_t i = count - 1; i > 0; --i) {
        const size_t j = (size_t)(next_random() % (i + 1));
        const size_t swapped = order[i];
        order[i] = order[j];
        order[j] = swapped;
    }
    for (size_t i = 0; i < count; ++i) {
        struct program* program = &programs[order[i]];
        const double time = run(program);
        if (program->times) {
            program->times[round] = time;
        }
    }
}

int main(int argc, char** argv)
{
    if (argc < 6 || (argc - 3) % 3 != 0) {
        fprintf(stderr, "usage: turns ROUNDS REPETITIONS NAME FOLDER PROGRAM [NAME FOLDER PROGRAM]...\n");
        return 2;
    }
    const size_t rounds = strtoul(argv[1], NULL, 10);
    const size_t repetitions = strtoul(argv[2], NULL, 10);
    const size_t count = (size_t)(argc - 3) / 3;
    if (rounds == 0 || repetitions == 0) {
        fprintf(stderr, "turns: ROUNDS and REPETITIONS must be whole numbers above 0\n");
        return 2;
    }
    if (getrandom(&state, sizeof state, 0) != sizeof state || state == 0) {
        state = (uint64_t)time(NULL) | 1;
    }

    struct program* programs = calloc(count, sizeof *programs);
    size_t* order = calloc(count, sizeof *order);
    for (size_t i = 0; i < count; ++i) {
        programs[i].name = argv[3 + 3 * i];
        programs[i].folder = argv[4 + 3 * i];
        programs[i].path = argv[5 + 3 * i];
        programs[i].ratios = calloc(repetitions, sizeof(double));
        programs[i].medians = calloc(repetitions, sizeof(double));
        order[i] = i;
    }

    /* Not timed: the first round creates the files, and the caches settle. */
    for (size_t round = 0; round < 20; ++round) {
        run_round(programs, count, order, round);
    }
    for (size_t i = 0; i < count; ++i) {
        programs[i].times = calloc(rounds, sizeof(double));
    }
    for (size_t repetition = 0; repetition < repetitions; ++repetition) {
        for (size_t round = 0; round < rounds; ++round) {
            run_round(programs, count, order, round);
        }
        for (size_t i = 0; i < count; ++i) {
            programs[i].medians[repetition] = median(programs[i].times, rounds);
        }
        for (size_t i = 0; i < count; ++i) {
            programs[i].ratios[repetition] = programs[i].medians[repetition] / programs[0].medians[repetition];
        }
    }

    printf("%zu repetitions of %zu rounds; in each round every program once, in a shuffled order\n", repetitions,
           rounds);
    printf("%-16s %14s   %s\n", "", "median time", "ratio of medians to the first: median (range)");
    for (size_t i = 0; i < count; ++i) {
        const struct program* program = &programs[i];
        const double time = median(program->medians, repetitions);
        const double ratio = median(program->ratios, repetitions);
        printf("%-16s %11.1f us   %.3f (%.3f-%.3f)\n", program->name, time * 1e6, ratio, program->ratios[0],
               program->ratios[repetitions - 1]);
    }
    return 0;
}
