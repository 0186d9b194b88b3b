/*
 * Puts the sysop operations on a BBS behind one object, with the work itself done by the functions
 * of the other sysop sources. Each operation wraps its work in a lambda and hands it to RunCall
 * with the options and an access kind, kRead or kWrite, and what comes back is either a value or
 * an error. Open turns the main directory into its DOS form and keeps both forms; later calls on
 * the object pass the host form on, except the live view, which also needs the DOS form, and the
 * node record calls, which take a node's own directory. Init, ShowRecord and ListLocks use nothing
 * of an opened BBS and take their options as an argument.
 */
#include "sysop/bbs.h"

#include <cstring>
#include <utility>

#include "dataset/data_set.h"
#include "sysop/call.h"
#include "sysop/check.h"
#include "sysop/conferences.h"
#include "sysop/init.h"
#include "sysop/inspect.h"
#include "sysop/messages.h"
#include "sysop/nodes.h"
#include "sysop/ring.h"
#include "sysop/tree.h"
#include "sysop/users.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

namespace {

// The main directory's DOS form.
Result<std::string> FindMain(const std::string& main_directory) {
  char dos_path[kPathSize];
  const Result<Done> converted = ToDosPath(dos_path, main_directory);
  if (!converted.ok()) return converted.error();
  return std::string(dos_path);
}

// The fields of a node record that the system interprets.
NodeRecord NodeRecordOf(const NODEDATA& node) {
  // The date is a fixed-size field that may fill its array without a terminating zero, so strnlen
  // bounds the read to the field.
  return {node.NodeNumber, node.SecurityLevel,
          std::string(node.NodeDate, strnlen(node.NodeDate, sizeof node.NodeDate))};
}

}  // namespace

Bbs::Bbs(std::string main_host, std::string main_dos, BbsOptions options)
    : main_host_(std::move(main_host)), main_dos_(std::move(main_dos)), options_(std::move(options)) {}

Result<Bbs> Bbs::Open(const std::string& main_directory, BbsOptions options) {
  // The options are used here by reference and moved into the object only after the call has
  // succeeded; moving them earlier would run the call with emptied options.
  const Result<std::string> found =
      RunCall<std::string>(options, Access::kRead, [&] { return FindMain(main_directory); });
  if (!found.ok()) return found.error();
  return Bbs(main_directory, found.value(), std::move(options));
}

Result<InitOutcome> Bbs::Init(const std::string& main_directory,
                              const std::vector<std::string>& node_directories, const BbsOptions& options,
                              const std::function<void(const InitChange& change)>& report,
                              const std::function<void(const Error& problem)>& problem) {
  return RunCall<InitOutcome>(options, Access::kWrite, [&]() -> Result<InitOutcome> {
    // Paths are resolved before anything is completed: when that fails, the error is returned and
    // neither callback has been passed on.
    const Result<BbsPaths> paths = ResolveBbsPaths(main_directory, node_directories);
    if (!paths.ok()) return paths.error();
    return CompleteBbs(paths.value(), report, problem);
  });
}

Result<ShownRecord> Bbs::ShowRecord(const std::string& file, std::int32_t record, const BbsOptions& options) {
  return RunCall<ShownRecord>(options, Access::kRead, [&] { return ReadRecordFields(file, record); });
}

Result<FileLocks> Bbs::ListLocks(const std::string& file, const BbsOptions& options) {
  return RunCall<FileLocks>(options, Access::kRead, [&] { return ListFileLocks(file); });
}

// The view is returned out of the call that builds it, so it is given the options as well, along
// with the node directories and drive mapping that FindViewedNodes found.
Result<LiveView> Bbs::Watch(const std::vector<std::string>& node_directories) {
  return RunCall<LiveView>(options_, Access::kRead, [&]() -> Result<LiveView> {
    const Result<ViewedNodes> nodes = FindViewedNodes(main_host_, node_directories);
    if (!nodes.ok()) return nodes.error();
    return LiveView(main_dos_, nodes.value().directories, nodes.value().drive_mapping, options_);
  });
}

Result<AddedUser> Bbs::AddUser(const std::string& name, const std::optional<std::string>& alias) {
  // The sysop:: prefix is needed here and in the calls below that share a member's name: inside a
  // member function the plain name finds the member, which hides the namespace's function.
  return RunCall<AddedUser>(options_, Access::kWrite,
                            [&] { return sysop::AddUser(main_host_, name, alias); });
}

Result<AddedUser> Bbs::NameUser(std::uint16_t user, const std::string& name,
                                const std::optional<std::string>& alias) {
  return RunCall<AddedUser>(options_, Access::kWrite,
                            [&] { return sysop::NameUser(main_host_, user, name, alias); });
}

Result<std::uint16_t> Bbs::ClearUser(std::uint16_t user) {
  return RunCall<std::uint16_t>(options_, Access::kWrite, [&] { return sysop::ClearUser(main_host_, user); });
}

Result<std::uint16_t> Bbs::FindUser(const std::string& name) {
  return RunCall<std::uint16_t>(options_, Access::kRead, [&] { return FindUserNamed(main_host_, name); });
}

Result<std::uint16_t> Bbs::RenameUser(const std::string& old_name, const std::string& new_name) {
  return RunCall<std::uint16_t>(options_, Access::kWrite,
                                [&] { return sysop::RenameUser(main_host_, old_name, new_name); });
}

Result<MailCount> Bbs::CountMail(const std::string& from_name, const std::string& to_name,
                                 std::int16_t conference) {
  // Runs with write access despite its name, unlike the lookups such as FindUser and FindMessage.
  return RunCall<MailCount>(options_, Access::kWrite,
                            [&] { return sysop::CountMail(main_host_, from_name, to_name, conference); });
}

Result<MailCounter> Bbs::AdjustWaiting(const std::string& name, std::int16_t conference, std::int16_t delta) {
  return RunCall<MailCounter>(options_, Access::kWrite,
                              [&] { return AdjustWaitingCount(main_host_, name, conference, delta); });
}

Result<std::size_t> Bbs::RingPut(std::int16_t node, const std::string& text) {
  return RunCall<std::size_t>(options_, Access::kWrite,
                              [&] { return sysop::RingPut(main_host_, node, text); });
}

Result<std::string> Bbs::RingPeek(std::int16_t node) {
  return RunCall<std::string>(options_, Access::kRead, [&] { return sysop::RingPeek(main_host_, node); });
}

// Unlike RingPeek, this asks for write access, and it passes `deliver` through so that RingGet can
// hand over the text and learn from the returned bool how that went.
Result<std::string> Bbs::RingGet(std::int16_t node,
                                 const std::function<bool(const std::string& text)>& deliver) {
  return RunCall<std::string>(options_, Access::kWrite,
                              [&] { return sysop::RingGet(main_host_, node, deliver); });
}

Result<std::int16_t> Bbs::FindMessage(std::int16_t conference, std::int32_t number,
                                      std::optional<std::int32_t> key) {
  return RunCall<std::int16_t>(options_, Access::kRead,
                               [&] { return sysop::FindMessage(main_host_, conference, number, key); });
}

Result<std::vector<Conference>> Bbs::ListConferences() {
  return RunCall<std::vector<Conference>>(options_, Access::kRead,
                                          [&] { return sysop::ListConferences(main_host_); });
}

Result<AddedConference> Bbs::AddConference() {
  return RunCall<AddedConference>(options_, Access::kWrite, [&] { return sysop::AddConference(main_host_); });
}

Result<std::int32_t> Bbs::AddMessageHeader(std::int16_t conference, std::int32_t number, std::int32_t key) {
  return RunCall<std::int32_t>(options_, Access::kWrite,
                               [&] { return sysop::AddMessageHeader(main_host_, conference, number, key); });
}

Result<NodeRecord> Bbs::ReadNode(const std::string& node_directory) {
  return RunCall<NodeRecord>(options_, Access::kRead, [&]() -> Result<NodeRecord> {
    const Result<NODEDATA> read = ReadNodeRecord(node_directory);
    if (!read.ok()) return read.error();
    return NodeRecordOf(read.value());
  });
}

Result<NodeRecord> Bbs::ChangeNode(const std::string& node_directory,
                                   const std::function<void(NodeRecord& record)>& change) {
  return RunCall<NodeRecord>(options_, Access::kWrite, [&]() -> Result<NodeRecord> {
    // The callback edits a NodeRecord, not the raw record, and only number, security level and
    // date are copied back; this lambda leaves the other fields of NODEDATA as they were.
    const Result<NODEDATA> written = ChangeNodeRecord(node_directory, [&](NODEDATA& node) {
      NodeRecord record = NodeRecordOf(node);
      change(record);
      node.NodeNumber = record.number;
      node.SecurityLevel = record.security_level;
      // Clearing the whole field first keeps the tail of a longer old date from surviving: five
      // characters written over eight would otherwise leave the last three. string::copy adds no
      // terminator, so stopping one byte short of the field keeps its last byte zero, and a longer
      // date is cut there.
      std::memset(node.NodeDate, 0, sizeof node.NodeDate);
      record.date.copy(node.NodeDate, sizeof node.NodeDate - 1);
    });
    if (!written.ok()) return written.error();
    return NodeRecordOf(written.value());
  });
}

Result<std::vector<check::Finding>> Bbs::Check() {
  return RunCall<std::vector<check::Finding>>(options_, Access::kRead,
                                              [&]() -> Result<std::vector<check::Finding>> {
                                                // CheckDataSet takes no directory, so the data set
                                                // must be started from this BBS's main directory
                                                // first, within the same call.
                                                const Result<Done> started = StartDataSet(main_host_);
                                                if (!started.ok()) return started.error();
                                                return check::CheckDataSet();
                                              });
}

Result<std::vector<check::Finding>> Bbs::Repair(
    const std::function<void(const check::Change& change)>& report,
    const std::function<void(const std::string& refusal)>& refused) {
  return RunCall<std::vector<check::Finding>>(options_, Access::kWrite,
                                              [&]() -> Result<std::vector<check::Finding>> {
                                                const Result<Done> started = StartDataSet(main_host_);
                                                if (!started.ok()) return started.error();
                                                // The check runs after the repair whatever was
                                                // refused, so the findings returned are those that
                                                // remain, while changes and refusals reach the
                                                // caller only through the two callbacks.
                                                check::RepairIndexes(report, refused);
                                                return check::CheckDataSet();
                                              });
}

}  // namespace sysop
