// FindUser and AdjustWaitingAll for the system-call count.
#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "ops.h"
#include "record_files.h"
#include "user_files.h"

namespace bench {
namespace {

void Lookups(long count) {
  BenchTree tree;
  std::vector<int> probes;
  const std::vector<std::string> names = MakeUserIndex(tree, 30000, &probes);
  SetLocking(true);
  for (long i = 0; i < count; ++i) FindUser(names[static_cast<std::size_t>(i) % names.size()].c_str());
}

void AdjustAll(long count) {
  BenchTree tree;
  MakeUserFiles(tree, 100, 10);
  SetLocking(true);
  for (long i = 0; i < count; ++i) AdjustWaitingAll(4, i % 2 == 0 ? 1 : -1);
}

const OperationRegistration kOperations[] = {
    OperationRegistration({"FindUser", Lookups, "lookup of a stored name"}),
    OperationRegistration({"AdjustWaitingAll/100", AdjustAll, "call over 100 users"}),
};

}  // namespace
}  // namespace bench
