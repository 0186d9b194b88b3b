// The operations that tavrin-bench-ops can repeat for the system-call count.
// Each run function sets up what it needs, then performs its operation
// `count` times; the setup must not depend on `count`.
#pragma once

#include <vector>

namespace bench {

struct Operation {
  const char* name;
  void (*run)(long count);
  const char* unit;  // what one of the `count` repetitions is, for the table
};

// Every registered operation, in registration order.
std::vector<Operation>& Operations();

// Adds an operation at start-up.
struct OperationRegistration {
  explicit OperationRegistration(const Operation& operation) { Operations().push_back(operation); }
};

}  // namespace bench
