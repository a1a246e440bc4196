#pragma once

// True when the calling thread is inside exit() (a return from main included): in one of the
// thread's own destructors (__cxa_thread_atexit_impl), which the C library runs both when the
// thread ends and, before every exit handler, when the thread calls exit(); in an exit handler;
// in a destructor of a static. callerStack is where the stack of the export's caller begins
// (the export's __builtin_dwarf_cfa()). exit() is found within the 64 KiB of the thread's stack
// above it whatever way the host was built (with or without PIE, unwind tables, frame
// pointers), and further up through the unwind tables of the frames in between, up to 63
// calls up. On a stack that is not the thread's own only the unwind tables tell: from a
// signal's alternate stack they lead on into the interrupted frames, from a coroutine's stack
// nowhere beyond it.
// quick_exit() is no exit() here: it runs no destructor and no exit handler.
bool callingThreadIsExiting(const void *callerStack);
