// Shared by the library's own files; not part of the public interface.
#ifndef LIBTEST_INTERNAL_H
#define LIBTEST_INTERNAL_H

#include <pthread.h>

#include "libtest/testinfo.h"

// Create the nine locks (recursive) and destroy them, in lock-table order.
void create_locks();
void destroy_locks();

// Library message id: the text of the libtest catalog, set 1, or its
// built-in default when the catalog or the entry is missing (texts.cpp).
const char* libmsg(int id);

// Holds one of the library's locks for a scope.
class LockGuard {
  public:
    explicit LockGuard(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~LockGuard() { pthread_mutex_unlock(&m_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    pthread_mutex_t& m_;
};

#endif
