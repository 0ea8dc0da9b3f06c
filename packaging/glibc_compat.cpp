// Built into the module with VELDRA_STATIC_RUNTIME only. The static C++
// runtime of a current toolchain takes two symbols from the C library that
// it gained after 2.17; defined here, hidden, they keep the module loadable
// by every C library from 2.17 on (manylinux2014).
#include <pthread.h>

#include <cstdlib>

#if !defined(__x86_64__)
#error "the symbol versions below are those of x86_64"
#endif

// The thread functions as exported since the first x86_64 release; a
// current C library's default versions of them date from 2.34.
asm(".symver pthread_once, pthread_once@GLIBC_2.2.5");
asm(".symver pthread_key_create, pthread_key_create@GLIBC_2.2.5");
asm(".symver pthread_getspecific, pthread_getspecific@GLIBC_2.2.5");
asm(".symver pthread_setspecific, pthread_setspecific@GLIBC_2.2.5");

namespace {

struct ThreadDestructor {
    void (*run)(void*);
    void* object;
    ThreadDestructor* next;
};

pthread_once_t destructors_key_made = PTHREAD_ONCE_INIT;
pthread_key_t destructors_key;

// Runs a thread's destructors, the last registered first. One registered
// meanwhile starts a new list, which the thread library runs next.
void run_thread_destructors(void* list) {
    auto* d = static_cast<ThreadDestructor*>(list);
    while (d != nullptr) {
        ThreadDestructor* next = d->next;
        d->run(d->object);
        std::free(d);
        d = next;
    }
}

void make_destructors_key() { pthread_key_create(&destructors_key, run_thread_destructors); }

}  // namespace

extern "C" {

// Read by the runtime's reference counts to skip atomic operations: zero,
// they always count atomically.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

// Registers the destructor of a thread_local object (the C library has its
// own from 2.18 on). It runs when the thread ends; exit() does not run the
// main thread's.
__attribute__((visibility("hidden"))) int __cxa_thread_atexit_impl(void (*run)(void*), void* object, void*) {
    pthread_once(&destructors_key_made, make_destructors_key);
    auto* d = static_cast<ThreadDestructor*>(std::malloc(sizeof(ThreadDestructor)));
    if (d == nullptr) return -1;
    *d = ThreadDestructor{run, object, static_cast<ThreadDestructor*>(pthread_getspecific(destructors_key))};
    int failed = pthread_setspecific(destructors_key, d);
    if (failed) std::free(d);
    return failed;
}

}  // extern "C"
