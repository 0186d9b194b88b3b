#include "dataset/node_records.h"

#include <cstring>

#include "dataset/directories.h"
#include "dataset/flag_bits.h"

void CleanNodeRecord(NODEDATA& record) {
  ClearFlagBits(record.NodeFlags, kNodeFlagsDefined, kNodeFlagsBytes);
  std::memset(record.Reserved, 0, sizeof record.Reserved);
}

std::int16_t SYSDAT2_DAT::Open() { return OpenInDirectory(*this, NodeDirectory, "SYSDAT2.DAT"); }

std::int16_t NODE_DAT::Open() { return OpenInDirectory(*this, NodeDirectory, "NODE.DAT"); }
