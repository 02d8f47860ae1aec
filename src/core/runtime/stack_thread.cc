#include "core/runtime/stack_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

#include "core/runtime/runtime.h"

namespace velk::runtime {

namespace {

struct Job {
  std::function<void()> f;
  Runtime* runtime = nullptr;
  std::exception_ptr error;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    Runtime::EnterGuard entered(job->runtime);
    job->f();
  } catch (...) {
    // Carried to the waiting thread; nothing here may end the process.
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

Result<void, std::string> run_on_stack(size_t stack_bytes, std::function<void()> f) {
  Job job{std::move(f), Runtime::current(), nullptr};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return {};
}

}  // namespace velk::runtime
