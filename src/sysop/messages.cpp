/*
 * Appends one header to a conference's header file, the new record's number following from the
 * file's length. Every check comes before the write, so a refused number or a full file leaves the
 * headers as they were.
 */
#include "sysop/messages.h"

#include "dataset/data_set.h"
#include "dataset/operation_lock.h"
#include "dataset/reserved_locks.h"
#include "sysop/tree.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

Result<std::int32_t> AddMessageHeader(const std::string& main_directory, std::int16_t conference,
                                      std::int32_t number, std::int32_t key) {
  const Result<Done> started = StartDataSet(main_directory);
  if (!started.ok()) return started.error();
  if (conference < 1 || conference > ConferenceCount)
    return NotFound("no conference " + std::to_string(conference) + "; MCONF.DAT holds " +
                    std::to_string(ConferenceCount) + " (tavrin-admin conf add adds one)");
  MhdrFile.Open(conference);
  // Taken before the length is measured and in scope through the write: another add between the
  // two would otherwise get the same record number.
  const OperationLock append(MhdrFile.FileName, kHeaderAppendLockOffset, kReservedLockLength);
  const std::int32_t length = FileLength(MhdrFile.Stream);
  if (length < 0) return IoFailure(std::string("cannot read the length of ") + MhdrFile.FileName);
  // The division drops an incomplete tail: a file of two and a half records gives 2, so the write
  // goes to record 3, over the half.
  const std::int32_t headers = length / static_cast<std::int32_t>(sizeof(MHDRDATA));
  if (headers >= kHeaderAppendLimit)
    return NoRoom(std::string(MhdrFile.FileName) + " holds " + std::to_string(headers) +
                  " headers, as many as the searches reach");
  if (headers > 0) {
    MhdrFile.Read(headers);
    const std::int32_t last = MhdrFile.Record.MessageNumber;
    // After a last header numbered 57, both 57 and 40 are refused and 58 is the lowest accepted;
    // gaps are allowed.
    if (number <= last)
      return AlreadyExists("the last header of " + std::string(MhdrFile.FileName) + " is numbered " +
                           std::to_string(last) + ": message numbers ascend, so " + std::to_string(number) +
                           " would break their order");
  }
  MhdrFile.Record = MHDRDATA{};
  MhdrFile.Record.MessageNumber = number;
  MhdrFile.Record.HdrLong315 = key;
  MhdrFile.Write(headers + 1);
  return headers + 1;
}

}  // namespace sysop
