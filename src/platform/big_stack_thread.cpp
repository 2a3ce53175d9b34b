/*
 * Runs one function on a new POSIX thread with a requested stack size and blocks until it ends.
 * The body and the exception text travel in a ThreadArgs on the caller's stack. The exception is
 * caught on the new thread and stored as a string, which the caller turns into a ThreadFailure.
 */
#include "platform/big_stack_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace norva::platform {
namespace {

struct ThreadArgs {
  const std::function<void()>* body;
  const char* name;
  std::optional<std::string> panic;
};

void* thread_main(void* raw) {
  auto* args = static_cast<ThreadArgs*>(raw);
  // Linux limits thread names to 15 bytes.
  char name[16] = {};
  // At most 15 bytes are copied and the last byte stays zero, so a long name is cut short and
  // stays terminated.
  std::strncpy(name, args->name, sizeof name - 1);
  pthread_setname_np(pthread_self(), name);
  try {
    (*args->body)();
  } catch (const std::exception& e) {
    args->panic = e.what();
  } catch (...) {
    args->panic = "unknown exception";
  }
  return nullptr;
}

}  // namespace

std::expected<void, ThreadFailure> run_on_thread(std::size_t stack_bytes, const char* name,
                                                 const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(ThreadFailure{ThreadFailure::Kind::start_failed, std::strerror(rc)});
  }
  ThreadArgs args{&body, name, std::nullopt};
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &args);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(ThreadFailure{ThreadFailure::Kind::start_failed, std::strerror(rc)});
  // The join has to come before returning: args lives on this stack frame and the thread writes
  // panic into it.
  pthread_join(thread, nullptr);
  if (args.panic) return std::unexpected(ThreadFailure{ThreadFailure::Kind::panicked, *args.panic});
  return {};
}

}  // namespace norva::platform
