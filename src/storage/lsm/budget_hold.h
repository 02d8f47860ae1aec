#pragma once

#include <cstdint>
#include <utility>

namespace velk {

// A reservation on a `Budget` (anything with `release(uint64_t)`) given back
// by the task that holds it before it returns (the coordinator may be gone
// once the result is in), or when the task is dropped unrun at runtime
// shutdown, before its result is abandoned: the coordinator would otherwise
// wait for room forever.
template <class Budget>
class BudgetHold {
 public:
  BudgetHold(Budget& budget, uint64_t n) : budget_(&budget), n_(n) {}
  BudgetHold(BudgetHold&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), n_(o.n_) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  BudgetHold& operator=(BudgetHold&&) = delete;
  ~BudgetHold() { release(); }
  void release() {
    if (budget_) std::exchange(budget_, nullptr)->release(n_);
  }

 private:
  Budget* budget_;
  uint64_t n_;
};

}  // namespace velk
