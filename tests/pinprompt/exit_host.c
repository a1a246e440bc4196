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
 *   exit_host at-exit-far
 *       as at-exit, but the handler asks from where the return address of exit's call lies in
 *       the last word of the 64 KiB of stack above the call of GetPW
 *   exit_host coroutine-at-exit
 *       as at-exit, but the handler asks on a coroutine's stack: no unwinding leads from there to
 *       exit, so the prompt is an ordinary one, for the library's exit handler has not run yet
 *   exit_host coroutine-at-watched-exit
 *       main loads the library and returns 5; its exit handler asks on a coroutine's stack, once
 *       the exit of a thread that loaded the library has begun
 *   exit_host fork-at-exit [CALLS]
 *       main loads the library; a worker forks, and the child's exit handler asks for a password
 *       CALLS calls further down (0 by default) as at-exit does, and the child returns 5. The
 *       host ends with the child's exit code
 *   exit_host fork-ordinary
 *       main loads the library; a worker forks, and the child asks for a password as ordinary
 *       does and returns 4. The host ends with the child's exit code
 */
#define _GNU_SOURCE
#include <alloca.h>
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "login.h"

typedef int (*GetPwFn)(char *);

#if defined(__SANITIZE_ADDRESS__)
#define HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_SANITIZED 1
#endif
#endif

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

/* What a password prompt gave, how long it took, and whether the buffer was written. */
struct Answer
{
    int result;
    long long took;
    int untouched;
};

static __attribute__((noinline)) struct Answer askThrough(int (*ask)(char *))
{
    char buffer[PINPROMPT_PASSWORD_CAPACITY + 1];
    memset(buffer, 'k', sizeof buffer);
    const long long start = nowMs();
    struct Answer answer = {ask(buffer), 0, 1};
    answer.took = nowMs() - start;
    for (size_t i = 0; i < sizeof buffer; ++i)
        answer.untouched &= buffer[i] == 'k';
    return answer;
}

static void report(struct Answer answer)
{
    printf("GetPW gave %d after %lld ms, buffer %s\n", answer.result, answer.took,
           answer.untouched ? "untouched" : "written");
}

static void askAtExit(void)
{
    report(askThrough(getPw));
}

/* A worker loads the library; main, which never calls it, registers handler and returns 5. */
static int promptAtExit(void (*handler)(void))
{
    pthread_t worker;
    if (pthread_create(&worker, NULL, loadInWorker, NULL) != 0 || pthread_join(worker, NULL) != 0)
        return 2;
    atexit(handler);
    return 5;
}

/* askAtExit on a stack of the host's own, a coroutine's. */
static ucontext_t handlerContext, coroutineContext;
static char coroutineStack[256 * 1024];

static void askOnCoroutine(void)
{
    getcontext(&coroutineContext);
    coroutineContext.uc_stack.ss_sp = coroutineStack;
    coroutineContext.uc_stack.ss_size = sizeof coroutineStack;
    coroutineContext.uc_link = &handlerContext;
    makecontext(&coroutineContext, askAtExit, 0);
    swapcontext(&handlerContext, &coroutineContext);
}

/* main loads the library, registers askOnCoroutine and returns 5. */
static int promptOnCoroutineAtWatchedExit(void)
{
    getPw = loadGetPw();
    atexit(askOnCoroutine);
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

/* askAtExit, calls calls further down the stack. The work after each call keeps the compiler
 * from turning the calls into a loop or into jumps. */
static __attribute__((noinline)) int askDeeper(int calls)
{
    if (calls == 0) {
        askAtExit();
        return 0;
    }
    int depth = askDeeper(calls - 1);
    __asm__ volatile("" : "+r"(depth));
    return depth + 1;
}

static int askCalls;

static void askAtExitDeeper(void)
{
    askDeeper(askCalls);
}

/* The worker forks; the child runs childMain, the worker reports the child's exit code. */
static int (*childMain)(void);
static int childStatus = -1;
static int childExitCode;

static void *forkInWorker(void *unused)
{
    (void)unused;
    const pid_t child = fork();
    if (child == 0)
        exit(childMain());
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        childStatus = WEXITSTATUS(status);
    return NULL;
}

/* The leak check at the end of a sanitized process cannot stop the threads of a child that a
 * worker forked (it still counts the parent's), and fails it: such a child ends here, after
 * every exit handler registered since. */
static void endSanitizedChild(void)
{
#ifdef HOST_SANITIZED
    fflush(NULL);
    _exit(childExitCode);
#endif
}

static int childAsksAtExit(void)
{
    childExitCode = 5;
    atexit(endSanitizedChild);
    atexit(askAtExitDeeper);
    return childExitCode;
}

static int childAsksOrdinary(void)
{
    childExitCode = 4;
    atexit(endSanitizedChild);
    char buffer[PINPROMPT_PASSWORD_CAPACITY + 1] = "";
    const int result = getPw(buffer);
    printf("GetPW gave %d, password %s\n", result, buffer);
    return childExitCode;
}

static int forkFromWorker(int (*inChild)(void))
{
    getPw = loadGetPw();
    childMain = inChild;
    fflush(stdout);
    pthread_t worker;
    if (pthread_create(&worker, NULL, forkInWorker, NULL) != 0 || pthread_join(worker, NULL) != 0)
        return 2;
    return childStatus < 0 ? 3 : childStatus;
}

/* Where exit's call returns to: the C library's exit, and the size of its code. */
static uintptr_t exitBegin, exitSize;

static void findExit(void)
{
    void *libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    void *entry = libc ? dlsym(libc, "exit") : NULL;
    Dl_info info;
    ElfW(Sym) *symbol = NULL;
    if (!entry || !dladdr1(entry, &info, (void **)&symbol, RTLD_DL_SYMENT) || !symbol) {
        fprintf(stderr, "exit_host: cannot find the C library's exit\n");
        onFatal(2);
    }
    exitBegin = (uintptr_t)info.dli_saddr;
    exitSize = symbol->st_size;
}

/* The address of the return address of exit's call, above the caller's frame. Only the address
 * is kept: a copy of the return address left on the stack would be found in its place. */
static __attribute__((noinline, no_sanitize("address"))) uintptr_t exitReturnSlot(void)
{
    const volatile uintptr_t *word = (const volatile uintptr_t *)__builtin_frame_address(0);
    for (int i = 0; i < 1 << 16; ++i, ++word) {
        if (*word - 1 - exitBegin < exitSize)
            return (uintptr_t)word;
    }
    fprintf(stderr, "exit_host: exit's call is not on the stack\n");
    onFatal(2);
    return 0;
}

/* Wipes the stack below the caller's frame, where exitReturnSlot's frame was. */
static __attribute__((noinline)) void wipeBelow(void)
{
    volatile char area[8192];
    memset((char *)area, 0, sizeof area);
}

/* Where the stack of the last call of probe's caller begins. */
static uintptr_t probedCallTop;

static int probe(char *unused)
{
    (void)unused;
    probedCallTop = (uintptr_t)__builtin_dwarf_cfa();
    return 0;
}

/* farCallee, called from farPadding bytes further down the stack. */
static size_t farPadding;
static int (*farCallee)(char *);

static __attribute__((noinline)) int askFarBelow(char *buffer)
{
    volatile char *pad = alloca(farPadding + 1);
    pad[0] = 0;
    return farCallee(buffer);
}

/* GetPW called from where exit's return address lies in the last word of the 64 KiB above the
 * call. The padding is found by probing through the same calls. Under the address sanitizer,
 * which keeps the stack in steps of 32 bytes, in the last 32 bytes. */
static void askFromFarBelow(void)
{
    const uintptr_t slot = exitReturnSlot();
    wipeBelow();
    const uintptr_t distance = 64 * 1024 - sizeof(uintptr_t);
#ifdef HOST_SANITIZED
    const uintptr_t slack = 31;
#else
    const uintptr_t slack = 0;
#endif
    farCallee = probe;
    for (int tries = 0; tries < 8; ++tries) {
        askThrough(askFarBelow);
        if (distance - (slot - probedCallTop) <= slack)
            break;
        farPadding += distance - (slot - probedCallTop);
    }
    if (distance - (slot - probedCallTop) > slack) {
        printf("exit's return address lies %lu bytes above the call, not %lu\n", (unsigned long)(slot - probedCallTop),
               (unsigned long)distance);
        return;
    }
    farCallee = getPw;
    report(askThrough(askFarBelow));
}

int main(int argc, char **argv)
{
    const char *mode = argc >= 2 ? argv[1] : "";
    if (argc == 2 && strcmp(mode, "at-exit") == 0)
        return promptAtExit(askAtExit);
    if (argc == 2 && strcmp(mode, "at-exit-far") == 0) {
        findExit();
        return promptAtExit(askFromFarBelow);
    }
    if (argc == 2 && strcmp(mode, "coroutine-at-exit") == 0)
        return promptAtExit(askOnCoroutine);
    if (argc == 2 && strcmp(mode, "coroutine-at-watched-exit") == 0)
        return promptOnCoroutineAtWatchedExit();
    if (argc == 2 && strcmp(mode, "exit-during") == 0)
        return exitDuringPrompt();
    if (argc == 2 && strcmp(mode, "ordinary") == 0)
        return ordinaryPrompt();
    if (argc <= 3 && strcmp(mode, "fork-at-exit") == 0) {
        askCalls = argc == 3 ? atoi(argv[2]) : 0;
        return forkFromWorker(childAsksAtExit);
    }
    if (argc == 2 && strcmp(mode, "fork-ordinary") == 0)
        return forkFromWorker(childAsksOrdinary);
    fprintf(stderr, "usage: exit_host at-exit|at-exit-far|coroutine-at-exit|coroutine-at-watched-exit|exit-during|\n"
                    "       ordinary|fork-at-exit [CALLS]|fork-ordinary\n");
    onFatal(2);
    return 2;
}
