// A sequence of index operations against an in-memory model of the table:
// the documented hash, linear probing from the home slot with wrap-around,
// the move-back rule of RenameName (the new entry stored first, every entry of
// the old name with the user's number removed), names of more than 60
// characters never stored. Every result, the slot a search leaves in Record,
// and at the end every byte of the index file must be the model's.
//
// Names come from a small alphabet (with a lower-case letter that folds, a
// high byte and byte 255, which can make a hash negative), so that home slots
// collide and clusters form.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/data_set.h"
#include "drive.h"
#include "platform/ascii.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

constexpr std::int32_t kSlots = 65521;
constexpr std::size_t kSlotBytes = 65;
using Slot = std::array<std::uint8_t, kSlotBytes>;

class ModelIndex {
 public:
  ModelIndex() : slots_(kSlots + 1) {}

  static std::int32_t Home(const std::string& name) {
    std::int32_t h = 0;
    for (const char c : name) {
      const int b = static_cast<unsigned char>(c);
      const int v = (b >= 'a' && b <= 'z') ? b - 32 : b == 255 ? -1 : b;
      h = (h * 256 + v) % kSlots;
    }
    return (h < 0 ? h + kSlots : h) + 1;  // a negative hash is taken like any remainder
  }

  std::int32_t Find(const std::string& name) const {
    const std::int32_t s = Stop(name);
    return s != 0 && !Empty(s) ? s : 0;
  }

  // The slot where a search for `name` stops: its entry, or the empty slot
  // that ends the run; 0 for a name that is never searched for.
  std::int32_t Stop(const std::string& name) const {
    if (name.size() > 60) return 0;
    std::int32_t s = Home(name);
    for (std::int32_t probe = 0; probe < kSlots; ++probe, s = Next(s)) {
      if (Empty(s) || Matches(NameAt(s), name)) return s;
    }
    return 0;
  }

  std::int32_t Add(const std::string& name, std::uint16_t number) {
    if (name.size() > 60) return 0;
    std::int32_t s = Home(name);
    for (std::int32_t probe = 0; probe < kSlots; ++probe, s = Next(s)) {
      if (!Empty(s)) continue;
      std::memcpy(slots_[s].data(), name.data(), name.size());
      slots_[s][name.size()] = 0;
      const std::uint32_t stored = number;
      std::memcpy(slots_[s].data() + 61, &stored, 4);
      return s;
    }
    return 0;
  }

  // The new entry first, then every entry of the old name with the user's
  // number removed, each gap closed up.
  void Rename(const std::string& old_name, const std::string& new_name) {
    const std::int32_t found = Find(old_name);
    if (found == 0 || new_name.empty()) return;
    const std::uint16_t number = NumberOf(found);
    // An entry of the new name, spelt alike, with the number, which a rename
    // cut short left, is kept.
    std::int32_t renamed = Home(new_name);
    while (!Empty(renamed) &&
           (renamed == found || NumberOf(renamed) != number || NameAt(renamed) != new_name))
      renamed = Next(renamed);
    if (Empty(renamed)) renamed = Add(new_name, number);
    if (renamed == 0) return;
    for (;;) {
      std::int32_t s = Home(old_name);
      while (!Empty(s) && (s == renamed || NumberOf(s) != number || !Matches(NameAt(s), old_name)))
        s = Next(s);
      if (Empty(s)) return;
      Remove(s, &renamed);
    }
  }

  // Each entry of the run behind the gap that the gap cuts off from its home
  // moves into it; `tracked` follows the entry of that slot.
  void Remove(std::int32_t gap, std::int32_t* tracked) {
    for (std::int32_t i = Next(gap); !Empty(i); i = Next(i)) {
      const std::int32_t home = Home(NameAt(i));
      const bool reachable = gap < i ? (home > gap && home <= i) : (home > gap || home <= i);
      if (reachable) continue;
      slots_[gap] = slots_[i];
      if (*tracked == i) *tracked = gap;
      gap = i;
    }
    slots_[gap] = Slot{};
  }

  std::uint16_t NumberOf(std::int32_t s) const {
    std::uint16_t number;
    std::memcpy(&number, slots_[s].data() + 61, 2);
    return number;
  }
  const Slot& at(std::int32_t s) const { return slots_[s]; }

 private:
  static std::int32_t Next(std::int32_t s) { return s == kSlots ? 1 : s + 1; }
  bool Empty(std::int32_t s) const { return slots_[s][0] == 0; }
  std::string NameAt(std::int32_t s) const {
    const auto* text = reinterpret_cast<const char*>(slots_[s].data());
    return std::string(text, strnlen(text, 61));
  }
  static bool Matches(const std::string& stored, const std::string& name) {
    if (stored.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (platform::AsciiUpper(stored[i]) != platform::AsciiUpper(name[i])) return false;
    }
    return true;
  }
  std::vector<Slot> slots_;
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Name() {
    static const char kAlphabet[] = {'A', 'B', 'C', 'a', '\x80', '\xff', 'Z', '0'};
    const std::uint8_t shape = Byte();
    // Mostly short names; now and then one at or past the limit of 60.
    const std::size_t length = shape >= 250 ? 59 + (shape - 250) : shape % 4;
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += kAlphabet[Byte() % sizeof kAlphabet];
    return name;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string index_path = fuzz::DriveRoot() + "/MAIN/MWORK/USERS.IDX";
  std::strcpy(MainDirectory, "C:\\MAIN");
  UsersIndexFile.Close();
  if (std::FILE* empty = std::fopen(index_path.c_str(), "wb")) std::fclose(empty);
  DetectShare(MainDirectory);
  UsersIndexFile.Open(kUserNameIndex);

  ModelIndex model;
  Input input(data, size);
  for (int operations = 0; input.more() && operations < 64; ++operations) {
    const std::uint8_t op = input.Byte() % 3;
    const std::string name = input.Name();
    if (op == 0) {
      const std::uint16_t number = static_cast<std::uint16_t>(1 + input.Byte());
      if (UsersIndexFile.AddName(name.c_str(), number) != model.Add(name, number))
        fuzz::Disagree("AddName's slot");
    } else if (op == 1) {
      const std::string new_name = input.Name();
      UsersIndexFile.RenameName(name.c_str(), new_name.c_str());
      model.Rename(name, new_name);
    } else {
      const std::int32_t slot = model.Find(name);
      if (UsersIndexFile.FindName(name.c_str()) != slot) fuzz::Disagree("FindName's slot");
      // Record holds the last slot read, the entry or the empty slot that ended the search.
      const std::int32_t stop = model.Stop(name);
      if (stop != 0 && std::memcmp(&UsersIndexFile.Record, model.at(stop).data(), kSlotBytes) != 0)
        fuzz::Disagree("FindName's Record");
      if (FindUser(name.c_str()) != (slot == 0 ? kUserNotFound : model.NumberOf(slot)))
        fuzz::Disagree("FindUser's number");
    }
  }

  // Every slot in the file as the model has it; slots past its end are empty in both.
  std::FILE* file = std::fopen(index_path.c_str(), "rb");
  if (file == nullptr) fuzz::Disagree("the index file is gone");
  Slot slot;
  for (std::int32_t s = 1; std::fread(slot.data(), 1, kSlotBytes, file) == kSlotBytes; ++s)
    if (slot != model.at(s)) fuzz::Disagree("a slot of the index file");
  std::fclose(file);
  return 0;
}
