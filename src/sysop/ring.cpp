/*
 * Passes text through the message ring of one node and finds a message's record in a conference
 * header file. The ring calls start in OpenRing, which points MainDirectory at the given tree,
 * opens WhosOnFile and checks the node number; only then is the ring read or changed. Taking is
 * split into a peek and a later take, tied together by the get position that the peek reports.
 * MainDirectory, WhosOnFile and MhdrFile are shared state, so each call replaces the directory set
 * by the one before.
 */
#include "sysop/ring.h"

#include "dataset/data_set.h"
#include "sysop/tree.h"
#include "sysop/wording.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

namespace {

// Opens WHOSON.DAT of the main directory for the node's ring; neither the
// file nor the node's record is created here.
Result<Done> OpenRing(const std::string& main_directory, std::int16_t node) {
  const Result<Done> found = UseMainDirectory(main_directory, "MWORK\\WHOSON.DAT", "; init creates it");
  if (!found.ok()) return found;
  // Has to follow UseMainDirectory, which fills the MainDirectory passed here.
  DetectShare(MainDirectory);
  WhosOnFile.Open();
  // Nodes count from 1: with 5 records, 1 to 5 pass, while 0 and 6 are refused before any ring is
  // touched.
  if (node < 1 || node > WhosOnFile.Count())
    return NotFound(std::string(WhosOnFile.FileName) + " has no record for node " + std::to_string(node));
  return Done{};
}

// A copy of the unread bytes with the get position they were read at; RingGet passes that position
// to RingTake to show which bytes it means.
struct Unread {
  std::string text;
  std::uint16_t get;
};

Unread PeekOpenRing(std::int16_t node) {
  std::uint8_t bytes[kRingCapacity];
  std::uint16_t get = 0;
  const std::uint16_t count = WhosOnFile.RingPeek(node, bytes, &get);
  // The length comes from `count`, not from a terminator, so the unfilled rest of `bytes` is not
  // read.
  return {std::string(reinterpret_cast<const char*>(bytes), count), get};
}

}  // namespace

Result<std::size_t> RingPut(const std::string& main_directory, std::int16_t node, const std::string& text) {
  // The text goes on as a C string, which ends at its first NUL: of "ab", NUL, "cd" only 2 bytes
  // would be put, yet 5 reported.
  if (text.find('\0') != std::string::npos) return InvalidArgument("a text cannot hold a NUL");
  const Result<Done> opened = OpenRing(main_directory, node);
  if (!opened.ok()) return opened.error();
  if (WhosOnFile.RingPutString(node, text.c_str()) == 0)
    return NoRoom("the ring of node " + std::to_string(node) + " has no room for " +
                  Counted(static_cast<std::int64_t>(text.size()), "byte") + "; nothing was put");
  return text.size();
}

Result<std::string> RingPeek(const std::string& main_directory, std::int16_t node) {
  const Result<Done> opened = OpenRing(main_directory, node);
  if (!opened.ok()) return opened.error();
  return PeekOpenRing(node).text;
}

Result<std::string> RingGet(const std::string& main_directory, std::int16_t node,
                            const std::function<bool(const std::string& text)>& deliver) {
  const Result<Done> opened = OpenRing(main_directory, node);
  if (!opened.ok()) return opened.error();
  // Copy, deliver, then take: a failed delivery or a death in between leaves
  // every byte in the ring.
  Unread unread = PeekOpenRing(node);
  if (!deliver(unread.text))
    return Error{ErrorKind::kNotDelivered, "the bytes did not go out; they stay in the ring"};
  // An empty ring ends here, after `deliver` has seen the empty text, so RingTake is not asked for
  // zero bytes.
  if (unread.text.empty()) return std::move(unread.text);
  // Takes by the size of the copy, not by what the ring holds now: if 12 bytes were delivered and
  // 5 more arrived meanwhile, 12 are asked for. The cast loses nothing, since the size began as a
  // 16-bit count.
  if (WhosOnFile.RingTake(node, unread.get, static_cast<std::uint16_t>(unread.text.size())) == 0)
    return Busy("another process took from the ring of node " + std::to_string(node) +
                " meanwhile; the bytes above may have gone to it as well");
  return std::move(unread.text);
}

Result<std::int16_t> FindMessage(const std::string& main_directory, std::int16_t conference,
                                 std::int32_t number, std::optional<std::int32_t> key) {
  char name[kPathSize];
  HeaderFileName(name, conference);
  const Result<Done> found = UseMainDirectory(main_directory, name, "");
  if (!found.ok()) return found.error();
  DetectShare(MainDirectory);
  MhdrFile.Open(conference);
  // The keyed search takes the key first, then the number; both give -1 when nothing matches.
  const std::int16_t record =
      key ? MhdrFile.FindMessageWithKey(*key, number) : MhdrFile.FindMessageAtOrAfter(number);
  if (record == -1)
    return NotFound("no message numbered " + std::to_string(number) + " or later" +
                    (key ? " with key " + std::to_string(*key) : std::string()));
  return record;
}

}  // namespace sysop
