#include "exitingthread.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gnu/lib-names.h>
#include <link.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The initial thread's stack pointer when the process started, kept by the dynamic loader:
// every frame of the initial thread's own stack lies below it.
extern "C" void *__libc_stack_end;

namespace {

// Where the C library's exit() lies in memory. exit() calls the function that runs the thread's
// destructors and the exit handlers, and never returns, so while they run its call's return
// address is on the stack.
//
// The end of the code is never computed: a word on the stack that equals it could only be that
// return address (exit's call is its last instruction), and this code must not leave such a
// word behind itself.
struct Code
{
    std::uintptr_t begin = 0;
    std::uintptr_t size = 0;

    // True when address follows a call made from inside the code: the call itself lies one
    // byte before its return address.
    bool returnsInto(std::uintptr_t address) const { return address - 1 - begin < size; }
};

Code exitCode()
{
    // exit as the C library defines it. The address that the process's objects use for exit may
    // be a stub in the program instead: a program built without PIE that takes exit's address
    // owns its canonical address, for every object of the process.
    void *entry = nullptr;
    if (void *libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD)) {
        entry = dlsym(libc, "exit");
        dlclose(libc);
    }
    if (!entry)
        entry = reinterpret_cast<void *>(&std::exit);
    Code code;
    Dl_info info;
    ElfW(Sym) *symbol = nullptr;
    if (dladdr1(entry, &info, reinterpret_cast<void **>(&symbol), RTLD_DL_SYMENT) && symbol && info.dli_saddr) {
        code.begin = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
        code.size = symbol->st_size;
    }
    return code;
}

// How far below the initial thread's stack base a stack pointer may lie and still be on that
// stack: the stack's size limit, and at most 128 MiB, the least room the kernel leaves between
// that stack and the mappings it places.
std::uintptr_t initialStackReach()
{
    constexpr std::uintptr_t most = std::uintptr_t(128) << 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return most;
    return std::min<std::uintptr_t>(limit.rlim_cur, most);
}

// Found when the library is loaded, not in a thread's last moments; so is the unwinder, which
// backtrace() loads at its first call.
const Code exitFunction = [] {
    void *frame;
    backtrace(&frame, 1);
    return exitCode();
}();
const std::uintptr_t initialStack = initialStackReach();

// How much of the calling thread's stack, above the frames of the export's caller, is read word
// by word. Return addresses are found there however the host was built: its unwind information
// (which backtrace() needs) may be missing.
constexpr std::uintptr_t scanStretch = 64 * 1024;

// The descriptor of the process's original initial thread, once a call from it away from its
// stack (on a coroutine's, say) has asked the C library for its stack. For that thread alone the
// C library reads the process's memory map, which is too slow to do on every call; for every
// other thread, a child's only thread that another thread forked included, it knows the stack.
std::atomic<pthread_t> originalInitialThread{};

// The base (highest address) of the calling thread's stack when sp lies on it; 0 when unknown
// (a stack of the host's own: a coroutine's, a signal's alternate stack).
std::uintptr_t stackBase(std::uintptr_t sp)
{
    const auto initialBase = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
    if (sp <= initialBase && initialBase - sp < initialStack)
        return initialBase;
    const pthread_t self = pthread_self();
    if (pthread_equal(self, originalInitialThread.load(std::memory_order_relaxed)))
        return 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(self, &attributes) != 0)
        return 0;
    void *lowest = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0;
    pthread_attr_destroy(&attributes);
    if (!known)
        return 0;
    const auto begin = reinterpret_cast<std::uintptr_t>(lowest);
    if (sp >= begin && sp - begin < size)
        return begin + size;
    if (initialBase >= begin && initialBase - begin <= size)
        originalInitialThread.store(self, std::memory_order_relaxed);
    return 0;
}

enum class Scan
{
    Found, // a return address into exit() is on the stack
    Absent, // the whole stack above the check was read, without one
    Unsure, // the stack is unknown, or deeper than the stretch read
};

// Word-sized reads of whatever the stack holds, of any type.
using StackWord = std::uintptr_t __attribute__((may_alias));

// Reads the calling thread's stack from this function's frame towards the stack's base (the
// callers' frames; this function's own data lies below its frame), up to scanStretch bytes above
// callerStack. The frames include the sanitizer's red zones, which are meant to be left unread,
// hence no address checks here.
__attribute__((noinline, no_sanitize("address"))) Scan scanStack(const void *callerStack)
{
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t base = stackBase(frame);
    if (base == 0)
        return Scan::Unsure;
    const std::uintptr_t from = std::clamp(reinterpret_cast<std::uintptr_t>(callerStack), frame, base);
    const std::uintptr_t end = base - from > scanStretch ? from + scanStretch : base;
    const auto *word = reinterpret_cast<const StackWord *>((frame + sizeof(StackWord) - 1) & ~(sizeof(StackWord) - 1));
    const auto *last = reinterpret_cast<const StackWord *>(end & ~(sizeof(StackWord) - 1));
    for (; word < last; ++word) {
        if (exitFunction.returnsInto(*word))
            return Scan::Found;
    }
    return end == base ? Scan::Absent : Scan::Unsure;
}

// Unwinds the calling thread's stack, up to 63 calls above the check, through the frames that
// have unwind information.
bool unwindingFindsExit()
{
    void *frames[64];
    const int depth = backtrace(frames, 64);
    for (int i = 1; i < depth; ++i) {
        if (exitFunction.returnsInto(reinterpret_cast<std::uintptr_t>(frames[i])))
            return true;
    }
    return false;
}

} // namespace

bool callingThreadIsExiting(const void *callerStack)
{
    if (exitFunction.size == 0)
        return false;
    // From a thread's destructor, exit() is a few frames up (the C library's loop over the
    // destructors, the function that runs them and the exit handlers); from an exit handler or
    // a destructor of a static, as many more as the caller's own calls in between.
    switch (scanStack(callerStack)) {
    case Scan::Found:
        return true;
    case Scan::Absent:
        return false;
    case Scan::Unsure:
        break;
    }
    return unwindingFindsExit();
}
