#include "sysop/nodes.h"

#include "dataset/data_set.h"
#include "sysop/tree.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

Result<NODEDATA> ReadNodeRecord(const std::string& node_directory) {
  const Result<Done> converted = ToDosPath(NodeDirectory, node_directory);
  if (!converted.ok()) return converted.error();
  const Result<Done> found = DataFileExists(NodeDirectory, "NODE.DAT", "; init creates it");
  if (!found.ok()) return found.error();
  DetectShare(NodeDirectory);
  NODE_DAT node;
  node.Open();
  const bool read = node.ReadIfPresent(1);
  node.Close();
  if (!read) return NotFound(std::string(node.FileName) + " holds no record");
  return node.Record;
}

}  // namespace sysop
