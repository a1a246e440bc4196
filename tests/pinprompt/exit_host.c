/*
 * A small host in C, as token programs often are, that the build makes in three ways: as a
 * position-independent executable with unwind tables (the compiler's default), without PIE and
 * taking exit's address (a table of callbacks), and without unwind tables. However it was built,
 * the library must tell an exit in progress from an ordinary call. Each run is one process:
 *   exit_host at-exit
 *       a worker loads the library and looks up GetPW; main, which never calls the library,
 *       registers an exit handler that asks for a password and returns 5 from main. The handler
 *       prints "GetPW gave R after T ms, buffer untouched|written"
 *   exit_host exit-during
 *       main loads the library and registers an exit handler; a worker asks for a password and,
 *       when the process gets SIGUSR1 (once the window is up), main calls exit(7). The handler
 *       waits up to 5 s for the worker's answer and prints "host handler: worker got R" (or
 *       "host handler: worker still waiting")
 *   exit_host ordinary
 *       main keeps exit's address in a local, asks for a password itself, prints "GetPW gave R,
 *       password P" and returns 4
 */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "login.h"

typedef int (*GetPwFn)(char *);

/* Where the host goes on a fatal error: taking exit's address here makes a host built without
 * PIE the owner of exit's canonical address, for every object of the process. */
static void (*const volatile onFatal)(int) = exit;

static GetPwFn loadGetPw(void)
{
    const char *path = getenv("PINPROMPT_LIB");
    void *library = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
    GetPwFn getPw = library ? (GetPwFn)dlsym(library, "GetPW") : NULL;
    if (!getPw) {
        fprintf(stderr, "exit_host: cannot load GetPW from PINPROMPT_LIB: %s\n", path ? dlerror() : "not set");
        onFatal(2);
    }
    return getPw;
}

static long long nowMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

static GetPwFn getPw;

static void *loadInWorker(void *unused)
{
    (void)unused;
    getPw = loadGetPw();
    return NULL;
}

static void askAtExit(void)
{
    char buffer[PINPROMPT_PASSWORD_CAPACITY + 1];
    memset(buffer, 'k', sizeof buffer);
    const long long start = nowMs();
    const int result = getPw(buffer);
    const long long took = nowMs() - start;
    int untouched = 1;
    for (size_t i = 0; i < sizeof buffer; ++i)
        untouched &= buffer[i] == 'k';
    printf("GetPW gave %d after %lld ms, buffer %s\n", result, took, untouched ? "untouched" : "written");
}

static int promptAtExit(void)
{
    pthread_t worker;
    if (pthread_create(&worker, NULL, loadInWorker, NULL) != 0 || pthread_join(worker, NULL) != 0)
        return 2;
    atexit(askAtExit);
    return 5;
}

static atomic_int workerAnswer = -1;

static void *askInWorker(void *unused)
{
    (void)unused;
    char buffer[PINPROMPT_PASSWORD_CAPACITY + 1];
    atomic_store(&workerAnswer, getPw(buffer));
    return NULL;
}

static void reportWorker(void)
{
    for (int waited = 0; waited < 500 && atomic_load(&workerAnswer) < 0; ++waited)
        nanosleep(&(struct timespec){0, 10 * 1000 * 1000}, NULL);
    const int answer = atomic_load(&workerAnswer);
    if (answer < 0)
        printf("host handler: worker still waiting\n");
    else
        printf("host handler: worker got %d\n", answer);
}

static int exitDuringPrompt(void)
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, NULL);
    getPw = loadGetPw();
    atexit(reportWorker);
    pthread_t worker;
    if (pthread_create(&worker, NULL, askInWorker, NULL) != 0)
        return 2;
    int signal = 0;
    sigwait(&usr1, &signal);
    exit(7);
}

static int ordinaryPrompt(void)
{
    void (*volatile keep)(int) = exit;
    char buffer[PINPROMPT_PASSWORD_CAPACITY + 1] = "";
    const int result = loadGetPw()(buffer);
    printf("GetPW gave %d, password %s\n", result, buffer);
    if (result != 0 && result != PINPROMPT_REJECTED)
        keep(3);
    return 4;
}

int main(int argc, char **argv)
{
    const char *mode = argc == 2 ? argv[1] : "";
    if (strcmp(mode, "at-exit") == 0)
        return promptAtExit();
    if (strcmp(mode, "exit-during") == 0)
        return exitDuringPrompt();
    if (strcmp(mode, "ordinary") == 0)
        return ordinaryPrompt();
    fprintf(stderr, "usage: exit_host at-exit|exit-during|ordinary\n");
    onFatal(2);
    return 2;
}
